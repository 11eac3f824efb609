// The guides and the application's own state through the real core: the first-run wizard with
// both try-outs and its resume, the tour with a missing target, the update checker with its
// dialog and installing screen against the fake downloads host, and the permission re-check on
// coming back to the window.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { type Host, type LocaleEnv, type WindowPage, asked, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const USER = { userId: 'u1', email: 'ada@example.com', name: 'Ada' };
// The exit code by which the program asks to be started again.
const RESTART_EXIT_CODE = 2_147_483_647;
const ANALYTICS = 'window.__QUILL_ANALYTICS_TEST__ = { flags: {} };';

async function start(
  settings: Record<string, unknown>,
  options: { signedIn?: boolean; clock?: boolean; answers?: [string, boolean, unknown][]; locale?: LocaleEnv; init?: string } = {},
) {
  host = await startHost({ settings, locale: options.locale });
  await host.answer(
    'get_auth_state',
    true,
    JSON.stringify(options.signedIn ? { authenticated: true, user: USER, emailAccount: true } : { authenticated: false }),
  );
  for (const [command, ok, value] of options.answers ?? []) await host.answer(command, ok, value);
  main = await openWindow(browser(), host, 'main', undefined, { init: ANALYTICS + (options.init ?? ''), clock: options.clock });
  if (options.clock) await main.page.clock.runFor(100);
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

// The page's navigator.language as WebKitGTK makes it from the process locale: the name up to
// its code set with "_" as "-", so "C.UTF-8" gives "C" and "sr_RS@latin" gives "sr-RS@latin".
const webViewLanguage = (language: string) =>
  `Object.defineProperty(Navigator.prototype, 'language', { get: () => ${JSON.stringify(language)} });` +
  `Object.defineProperty(Navigator.prototype, 'languages', { get: () => [${JSON.stringify(language)}] });`;

const store = () => host.get<Record<string, unknown>>('/__test/store');
const wizard = () => main.page.getByTestId('first-run');
const captured = (page: Page) =>
  page.evaluate(() =>
    window.__quillAnalytics!.client.calls.filter((c) => c.op === 'capture').map((c) => [c.args[0], c.args[1]]),
  );

// A paste as the core's text insertion makes it: a paste event carrying the text.
async function paste(page: Page, label: string, text: string) {
  await page.getByLabel(label).evaluate((el, t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

const GRANTED: [string, boolean, unknown][] = [
  ['mic_permission', true, 'allowed'],
  ['accessibility_status', true, true],
  ['capture_live', true, false],
  ['get_voice_state', true, { status: 'ready', reason: null }],
  ['set_voice_language', true, null],
];

describe('first-run wizard', () => {
  it('runs from start to done with both try-outs', async () => {
    await start({ cloudPolishSelection: true }, { signedIn: true, answers: GRANTED });
    const page = main.page;
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('welcome');
    await wizard().getByText('Talk instead of type').waitFor();
    await screenshot(page, 'wizard-welcome');
    await wizard().getByRole('button', { name: 'Next' }).click();

    await expect.poll(() => wizard().getAttribute('data-step')).toBe('microphone');
    await page.locator('[data-permission="microphone"][data-state="pass"]').waitFor();
    await screenshot(page, 'wizard-microphone');
    await wizard().getByRole('button', { name: 'Next' }).click();
    await wizard().getByText("So your words appear where you're typing.").waitFor();
    await page.locator('[data-permission="accessibility"][data-state="pass"]').waitFor();
    await wizard().getByRole('button', { name: 'Next' }).click();
    await expect.poll(async () => (await store()).firstRunStep).toBe('accessibility');

    // The dictation try-out: silence shows the picker, a blank paste changes nothing, words do.
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('tryIt');
    await wizard().getByText('“Let\'s meet on Thursday at ten to go over the plan.”').waitFor();
    await expect.poll(async () => (await host.calls('set_try_it')).map((c) => c.args)).toEqual([{ open: true }]);
    expect(await wizard().getByRole('button', { name: 'Continue' }).count()).toBe(0);
    await host.emit('dictation-no-sound', 'Your microphone gave no sound.');
    await page.getByTestId('try-it-silent').getByText('Pick the mic you\'re talking into:').waitFor();
    await paste(page, 'Try it', '   ');
    await wizard().getByRole('button', { name: 'Skip' }).waitFor();
    await screenshot(page, 'wizard-try-it-silent');
    await paste(page, 'Try it', "Let's meet on Thursday at ten.");
    await wizard().getByText("It works. Your words go wherever you're typing.").waitFor();
    expect(await wizard().getByRole('button', { name: 'Skip' }).count()).toBe(0);
    await screenshot(page, 'wizard-try-it');
    await wizard().getByRole('button', { name: 'Continue' }).click();
    await expect.poll(async () => (await host.calls('set_try_it')).map((c) => c.args)).toEqual([
      { open: true },
      { open: false },
    ]);

    // The polish try-out: the unchanged sample doesn't count, a polished text does.
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('polishIt');
    await page.locator('[data-testid="polish-try-out"][data-state="ready"]').waitFor();
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLTextAreaElement | null)?.selectionEnd)).toBeGreaterThan(100);
    const sample = await page.getByLabel('Polish sample').inputValue();
    await paste(page, 'Polish sample', sample);
    expect(await wizard().getByRole('button', { name: 'Continue' }).count()).toBe(0);
    await paste(page, 'Polish sample', 'Hey Sam, the client meeting moved to Thursday at 3.');
    await wizard().getByText('It works. Press it again to undo.').waitFor();
    await screenshot(page, 'wizard-polish');
    await wizard().getByRole('button', { name: 'Continue' }).click();

    await expect.poll(() => wizard().getAttribute('data-step')).toBe('heardAbout');
    await screenshot(page, 'wizard-heard-about');
    await wizard().getByRole('button', { name: 'Hacker News' }).click();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('tour');
    await expect.poll(async () => (await store()).heardAboutAnswered).toBe(true);
    await screenshot(page, 'wizard-tour');

    // The tour runs over the hidden wizard; its end finishes the wizard.
    await wizard().getByRole('button', { name: 'Start' }).click();
    const card = page.getByTestId('tour-card');
    await card.getByText('1 of 10').waitFor();
    expect(await wizard().isVisible()).toBe(false);
    for (let i = 1; i < 10; i++) await page.keyboard.press('ArrowRight');
    await card.getByText('10 of 10').waitFor();
    await card.getByRole('button', { name: 'Done' }).click();
    await expect.poll(async () => (await store()).voiceOnboardingCompleted).toBe(true);
    expect(await wizard().count()).toBe(0);
    expect((await host.calls('set_voice_language')).map((c) => c.args)).toEqual([{ lang: 'en' }]);
    expect(await captured(page)).toEqual(
      expect.arrayContaining([
        ['polish_selection_try_it', { surface: 'first_run' }],
        ['heard_about_us', { source: 'hacker_news' }],
      ]),
    );
    await page.getByRole('button', { name: 'Start meeting' }).waitFor();
  });

  it('resumes after a restart, back at the microphone when it was revoked', async () => {
    await start(
      { firstRunStep: 'tryIt' },
      { signedIn: true, answers: [...GRANTED, ['mic_permission', true, 'denied']] },
    );
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('microphone');
    await main.page.locator('[data-permission="microphone"][data-state="fail"]').getByTestId('where').waitFor();
    await screenshot(main.page, 'wizard-microphone-needed');
    // Back skips the sign-in step a signed-in user never had.
    await main.page.getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('welcome');
  });

  it('asks for a sentence in the language picked for dictation', async () => {
    await start(
      { firstRunStep: 'accessibility' },
      { signedIn: true, answers: GRANTED, locale: { LANG: 'de_DE.UTF-8' }, init: webViewLanguage('de-DE') },
    );
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('language');
    // A German interface's step starts at German (voice was still at its English default).
    await expect.poll(() => wizard().getByRole('combobox', { name: 'Language' }).textContent()).toContain('German');
    await wizard().getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('tryIt');
    expect(await wizard().getByTestId('try-it-ask').textContent()).toBe('Hold Ctrl+Shift+Space and say a sentence in German.');
    // The try-out dictates in the language it asks for: it was set on leaving its step.
    await expect.poll(async () => (await host.calls('set_voice_language')).map((c) => c.args)).toEqual([{ lang: 'de' }]);
    await expect.poll(async () => (await store()).voiceLanguage).toBe('de');
    expect(await wizard().getByText('Thursday', { exact: false }).count()).toBe(0);
  });

  it('asks for the first meeting, then starts it with the Cloud choice made', async () => {
    await start(
      { voiceOnboardingCompleted: true, meetingSetupDone: false },
      { signedIn: true, answers: [...GRANTED, ['health_check', true, { systemAudioOk: true, systemAudioVerified: false, systemAudioPermission: 'Output monitor' }], ['set_cloud_enabled', false, 'The core said no'], ['start_notes_recording', false, 'Not now']] },
    );
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('systemAudio');
    await main.page.getByText("Couldn't confirm system audio because nothing is playing. Play some audio, then check again.").waitFor();
    // The row's status agrees with that line.
    expect(await main.page.locator('[data-permission="systemAudio"]').getByTestId('permission-status').textContent()).toBe('Not confirmed');
    await screenshot(main.page, 'wizard-system-audio');
    await wizard().getByRole('button', { name: 'Next' }).click();
    await wizard().getByRole('radio', { name: /Cloud disabled/ }).click();
    await wizard().getByRole('button', { name: 'Start meeting' }).click();
    // A refused switch keeps the panel, with the error.
    await wizard().getByText('The core said no.').waitFor();
    expect((await store()).meetingSetupDone).toBe(false);
    await host.answer('set_cloud_enabled', true, null);
    await wizard().getByRole('button', { name: 'Start meeting' }).click();
    await expect.poll(async () => (await store()).meetingSetupDone).toBe(true);
    await expect.poll(async () => (await host.calls('start_notes_recording')).length).toBe(1);
    expect((await store()).cloudSheetSeen).not.toBe(true);
  });
});

// The guide under the locales of real machines: the core hands the page its tag, so a POSIX
// name the web view passes through can't break a page (it once left the guide blank after
// Allow Accessibility, and, the step being stored, every later start too).
describe('first-run guide under the system locale', () => {
  it.each<[string, LocaleEnv, string, boolean]>([
    ['LANG=C.UTF-8', { LANG: 'C.UTF-8' }, 'C', false],
    ['LANG=sr_RS@latin', { LANG: 'sr_RS@latin' }, 'sr-RS@latin', true],
    ['LANG=de_DE.UTF-8', { LANG: 'de_DE.UTF-8' }, 'de-DE', true],
    ['LANGUAGE=en_US:fr over LANG=de_DE.UTF-8', { LANG: 'de_DE.UTF-8', LANGUAGE: 'en_US:fr' }, 'de-DE', false],
  ])('%s: past Allow Accessibility, and again after a restart', async (_, locale, webView, languageStep) => {
    await start({}, { signedIn: true, answers: GRANTED, locale, init: webViewLanguage(webView) });
    const page = main.page;
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('welcome');
    await wizard().getByRole('button', { name: 'Next' }).click();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe('microphone');
    await wizard().getByRole('button', { name: 'Next' }).click();
    await page.locator('[data-permission="accessibility"][data-state="pass"]').waitFor();
    await wizard().getByRole('button', { name: 'Next' }).click();
    await expect.poll(async () => (await store()).firstRunStep).toBe('accessibility');
    const after = languageStep ? 'language' : 'tryIt';
    await expect.poll(() => wizard().getAttribute('data-step')).toBe(after);
    if (languageStep) await wizard().getByTestId('language-picker').waitFor();
    else await wizard().getByLabel('Try it').waitFor();
    expect(await page.getByTestId('render-error').count()).toBe(0);
    expect(main.consoleErrors).toEqual([]);

    // A new start opens the stored step.
    await page.reload();
    await expect.poll(() => wizard().getAttribute('data-step')).toBe(after);
    expect(await page.getByTestId('render-error').count()).toBe(0);
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('tour', () => {
  it('points at each place, and centres its card when a place is missing', async () => {
    await start(
      { voiceOnboardingCompleted: true, sidebarCollapsed: true },
      { clock: true, answers: [['log_tour_fallback', true, null]] },
    );
    const page = main.page;
    // The collapsed sidebar has no such button: the tour also starts from the tray's event.
    await host.emit('take-tour');
    const card = page.getByTestId('tour-card');
    await card.getByText('1 of 10').waitFor();
    await expect.poll(() => page.getByRole('navigation', { name: 'Sidebar' }).getAttribute('data-collapsed')).toBe('false');
    await card.getByRole('button', { name: 'Next' }).click();
    await card.getByText('Your calls become notes here.').waitFor();
    await page.getByTestId('tour-ring').waitFor();
    // Beside the Meetings entry: to its right, 8 px above its top.
    const entry = await page.locator('[data-tour="notes"]').boundingBox();
    await expect.poll(async () => (await card.boundingBox())?.x).toBe(entry!.x + entry!.width + 14);
    expect((await card.boundingBox())!.y).toBe(Math.max(16, entry!.y - 8));
    await screenshot(page, 'tour-card');

    // The To-dos entry loses its mark: the card waits a second unseen, then shows centred.
    await page.locator('[data-tour="todos"]').evaluate((el) => el.removeAttribute('data-tour'));
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await card.getByText('4 of 10').waitFor({ state: 'attached' });
    await page.clock.runFor(900);
    expect(await card.evaluate((el) => getComputedStyle(el).visibility)).toBe('hidden');
    expect(await page.getByTestId('tour').getAttribute('data-fallback')).toBe('false');
    expect((await host.calls('log_tour_fallback')).length).toBe(0);
    await page.clock.runFor(200);
    await expect.poll(() => page.getByTestId('tour').getAttribute('data-fallback')).toBe('true');
    expect(await card.evaluate((el) => getComputedStyle(el).visibility)).toBe('visible');
    const box = (await card.boundingBox())!;
    expect(Math.round(box.x + box.width / 2)).toBe(480);
    await screenshot(page, 'tour-card-centred');
    await expect.poll(async () => (await host.calls('log_tour_fallback')).map((c) => c.args)).toEqual([{ target: 'todos' }]);
    await page.clock.runFor(2_000);
    expect((await host.calls('log_tour_fallback')).length).toBe(1);
    expect(await page.getByTestId('home').getAttribute('data-tour-running')).toBe('true');

    // Escape skips; the sidebar goes back to how it was, and Meetings shows.
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('tour').count()).toBe(0);
    await expect.poll(() => page.getByRole('navigation', { name: 'Sidebar' }).getAttribute('data-collapsed')).toBe('true');
    await page.getByRole('button', { name: 'Start meeting' }).waitFor();
  });

  it('ends when a dictation starts', async () => {
    await start({ voiceOnboardingCompleted: true, onboardingCompleted: true, lastSeenVersion: '1.5.5' });
    await main.page.getByRole('button', { name: 'Take the tour' }).click();
    await main.page.getByTestId('tour-card').waitFor();
    await host.emit('dictation-state', true);
    await expect.poll(() => main.page.getByTestId('tour').count()).toBe(0);
    // While it dictates there is no tour to take.
    expect(await main.page.getByRole('button', { name: 'Take the tour' }).count()).toBe(0);
  });
});

// Updates against the fake downloads host: signed releases, a test key, an install folder in
// the temporary home and a running version of 1.5.5 (the host's account mode).
describe('updates', () => {
  const offer = (body: { version?: string; missing?: boolean; tampered?: boolean; withdraw?: boolean }) =>
    host.post('/__test/update/offer', body);
  const updateState = () => host.get<{ exitCode: number | null; installFolder: string; downloads: number }>('/__test/update');

  async function startUpdating(options: { clock?: boolean; answers?: [string, boolean, unknown][] } = {}) {
    host = await startHost({ settings: { voiceOnboardingCompleted: true }, account: true });
    await host.answer('get_auth_state', true, JSON.stringify({ authenticated: false }));
    for (const [command, ok, value] of options.answers ?? []) await host.answer(command, ok, value);
    main = await openWindow(browser(), host, 'main', undefined, { init: ANALYTICS, clock: options.clock });
    if (options.clock) await main.page.clock.runFor(100);
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  }

  it('offers a found update, installs it, and recovers from a refused install', async () => {
    await startUpdating();
    await offer({ version: '1.6.0' });
    const page = main.page;
    await host.emit('tray-check-updates');
    const dialog = page.getByRole('dialog', { name: 'Update Ready' });
    await dialog.getByText('Version 1.6.0 has been downloaded.').waitFor();
    expect(await dialog.getByTestId('release-notes').innerText()).toBe('Faster start.');
    await dialog.getByText('The app will restart to apply the update.').waitFor();
    await screenshot(page, 'update-ready');
    await dialog.getByRole('button', { name: 'Later' }).click();
    expect(await dialog.count()).toBe(0);

    // The sidebar still offers it; the offer is withdrawn meanwhile, and the core says so.
    await offer({ withdraw: true });
    await page.getByRole('button', { name: 'Update to 1.6.0' }).click();
    await page.getByText("Couldn't install the update: Update no longer available").waitFor();
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    const { installFolder } = await updateState();
    expect(readFileSync(join(installFolder, 'VERSION'), 'utf8')).toBe('1.5.5');

    // Offered again: the kept archive is installed and the program asks to restart; the
    // install never answers, the page waits for the new program.
    await offer({ version: '1.6.0' });
    await page.getByRole('button', { name: 'Update to 1.6.0' }).click();
    await page.getByTestId('installing').getByText('Installing update...').waitFor();
    await page.getByText('The app will restart automatically').waitFor();
    await screenshot(page, 'update-installing');
    await expect.poll(async () => (await updateState()).exitCode).toBe(RESTART_EXIT_CODE);
    expect(readFileSync(join(installFolder, 'VERSION'), 'utf8')).toBe('1.6.0');
    expect(readFileSync(join(installFolder, 'quill'), 'utf8')).toBe('#!/bin/sh\necho 1.6.0\n');
    expect((await host.calls('install_downloaded_update')).length).toBe(2);
  });

  it('says when there is nothing new or the check failed, with a retry', async () => {
    await startUpdating();
    await host.emit('tray-check-updates');
    const notice = main.page.locator('[data-notice="update-check"]');
    await notice.getByText("You're up to date").waitFor();
    // The manifest names an archive the downloads host doesn't have (404).
    await offer({ version: '1.6.0', missing: true });
    await host.emit('tray-check-updates');
    await notice.getByText("Couldn't check for updates").waitFor();
    await offer({ version: '1.6.0' });
    await notice.getByRole('button', { name: 'Retry' }).click();
    await main.page.getByRole('dialog', { name: 'Update Ready' }).getByText('Version 1.6.0 has been downloaded.').waitFor();
  });

  it('says that a tampered download failed its signature check, and fetches it once', async () => {
    await startUpdating();
    await offer({ version: '1.6.0', tampered: true });
    const notice = main.page.locator('[data-notice="update-check"]');
    const refused = "The download of version 1.6.0 failed its signature check, so Quill won't install it.";
    await host.emit('tray-check-updates');
    await notice.getByText(refused).waitFor();
    // Not the words of a check that couldn't reach the host, and no Retry of the same download.
    expect(await main.page.getByText("Couldn't check for updates").count()).toBe(0);
    expect(await notice.getByRole('button', { name: 'Retry' }).count()).toBe(0);
    expect(await host.get<string>('/__test/log')).toContain('update: the download of version 1.6.0 from');
    // Checked again: the same words, and the archive is not fetched again.
    await host.emit('tray-check-updates');
    await expect.poll(async () => (await host.calls('download_update')).length).toBe(2);
    await expect.poll(() => notice.innerText()).toContain(refused);
    expect((await updateState()).downloads).toBe(1);
    expect(await main.page.getByRole('dialog', { name: 'Update Ready' }).count()).toBe(0);
  });

  it('never checks in a build without the signing key, and says so', async () => {
    // The host's own updater, as a default build has it: no key.
    host = await startHost({ settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, JSON.stringify({ authenticated: false }));
    main = await openWindow(browser(), host, 'main', undefined, { init: ANALYTICS, clock: true });
    const page = main.page;
    await page.clock.runFor(100);
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await page.clock.runFor(30_000 + 6 * 60 * 60 * 1000);
    await expect.poll(async () => (await host.calls('updates_unavailable')).length).toBe(1);
    const unavailable = "Updates aren't available. This build has no signing key for updates.";
    await host.emit('tray-check-updates');
    await page.locator('[data-notice="update-check"]').getByText(unavailable).waitFor();
    expect(await page.getByText("Couldn't check for updates").count()).toBe(0);
    // Not even the live-capture question an automatic check starts with, nor its line in the log.
    expect(await host.calls('download_update')).toEqual([]);
    expect(await host.calls('capture_live')).toEqual([]);
    expect((await host.calls('log_startup')).filter((c) => c.args.step === 'update check')).toEqual([]);
    expect(await host.get<string>('/__test/log')).not.toContain('launch_ui update_check');
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Settings' }).click();
    expect(await page.getByTestId('updates-unavailable').textContent()).toBe(unavailable);
    // The Cloud card doesn't count updates among what still connects.
    expect(await page.getByTestId('cloud-still-connects').textContent()).toBe(
      'Sign-in and analytics still connect with Cloud disabled, with none of your words in them. Analytics has its own switch in Settings › Privacy.',
    );
    await screenshot(page, 'settings-updates-unavailable');
    expect((await host.calls('updates_unavailable')).length).toBe(1);
  });

  it('checks 30 s after start, never over a live capture, then every 6 hours', async () => {
    // A live capture can't be had without recording: its answer is canned.
    await startUpdating({ clock: true, answers: [['capture_live', true, true]] });
    await offer({ version: '1.6.0' });
    const page = main.page;
    await page.clock.runFor(29_000);
    expect((await host.calls('capture_live')).length).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(async () => (await host.calls('capture_live')).length).toBe(1);
    expect((await host.calls('download_update')).length).toBe(0);
    expect((await host.calls('log_startup')).filter((c) => c.args.step === 'update check')).toHaveLength(1);
    await expect.poll(() => host.get<string>('/__test/log')).toContain('launch_ui update_check');
    await host.answer('capture_live', true, false);
    await page.clock.runFor(6 * 60 * 60 * 1000);
    await page.getByRole('dialog', { name: 'Update Ready' }).waitFor();
    expect((await host.calls('download_update')).length).toBe(1);
    // Found once: no more automatic checks in this run.
    await page.clock.runFor(6 * 60 * 60 * 1000);
    expect((await host.calls('download_update')).length).toBe(1);
  });
});

describe('permission panel', () => {
  it('re-checks when the user comes back after 5 s, not before, and offers a restart', async () => {
    await start(
      { firstRunStep: 'welcome' },
      { signedIn: true, clock: true, answers: [...GRANTED, ['mic_permission', true, 'denied'], ['restart_app', true, null]] },
    );
    const page = main.page;
    const row = page.locator('[data-permission="microphone"]');
    await expect.poll(() => row.getAttribute('data-state')).toBe('fail');
    const checks = async () => (await host.calls('mic_permission')).length;
    await expect.poll(() => page.getByTestId('permission-panel').getAttribute('data-checking')).toBe('false');
    const before = await checks();
    const away = () => page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const back = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));

    // Back after 3 s: the focus is handled, and the page starts no check (a check's first call,
    // sent as it starts, asks whether a capture is live).
    const sent = await asked(main, 'capture_live');
    await away();
    await page.clock.runFor(3_000);
    await back();
    expect(await asked(main, 'capture_live')).toBe(sent);
    expect(await checks()).toBe(before);
    expect(await page.getByText('Already turned it on?', { exact: false }).count()).toBe(0);

    await page.clock.runFor(2_000);
    await back();
    await expect.poll(checks).toBeGreaterThan(before);
    await row.getByText('Already turned it on? The desktop applies it only after the app restarts.').waitFor();
    await screenshot(page, 'permission-restart');
    await row.getByRole('button', { name: 'Quit and reopen' }).click();
    await expect.poll(async () => (await host.calls('restart_app')).length).toBe(1);
    // The desktop has no page to open: no such button.
    expect(await page.getByRole('button', { name: 'Open System Settings' }).count()).toBe(0);
  });

  it('shows every row in the settings, and the tour starts from there', async () => {
    await start(
      { voiceOnboardingCompleted: true },
      {
        answers: [
          ...GRANTED,
          ['accessibility_status', true, false],
          ['screen_recording_status', true, true],
          ['health_check', true, { systemAudioOk: true, systemAudioVerified: true, systemAudioPermission: 'Output monitor' }],
        ],
      },
    );
    const page = main.page;
    await page.getByRole('button', { name: 'Settings' }).click();
    const panel = page.getByTestId('permission-panel');
    // The panel checks as it appears (its rows wait until then): the rows once the check is done.
    const rows = () =>
      panel.locator('[data-permission]').evaluateAll((els) =>
        els.map((e) => [e.getAttribute('data-permission'), e.getAttribute('data-state')]),
      );
    await expect
      .poll(rows)
      .toEqual([
        ['microphone', 'pass'],
        ['systemAudio', 'pass'],
        ['accessibility', 'fail'],
        ['screenRecording', 'pass'],
      ]);
    expect(await panel.getAttribute('data-checking')).toBe('false');
    await panel.locator('[data-permission="accessibility"]').getByText('Settings › Accessibility', { exact: false }).waitFor();
    await panel.locator('[data-permission="screenRecording"]').getByText('Screen capture', { exact: true }).waitFor();
    await screenshot(page, 'settings-permissions');
    await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Take the tour' }).click();
    await page.getByTestId('tour-card').getByText('1 of 10').waitFor();
    expect(await page.getByTestId('home').getAttribute('data-settings')).toBe('');
  });
});

describe('polish try-out from the Dictation page', () => {
  it('opens as a dialog and closes on Escape', async () => {
    await start(
      { voiceOnboardingCompleted: true, cloudPolishSelection: true },
      { signedIn: true, answers: GRANTED },
    );
    const page = main.page;
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Dictation', exact: true }).click();
    await page.getByTestId('polish-tile').getByRole('button', { name: 'Try it' }).click();
    const dialog = page.getByRole('dialog', { name: 'Polish anything you type' });
    await dialog.locator('[data-testid="polish-try-out"][data-state="ready"]').waitFor();
    await paste(page, 'Polish sample', 'Hey Sam, the meeting moved.');
    await dialog.getByText('It works. Press it again to undo.').waitFor();
    expect(await captured(page)).toContainEqual(['polish_selection_try_it', { surface: 'dictation_tile' }]);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });
});

describe('setup checklist', () => {
  it('ticks what became done, records it once, and hides for good', async () => {
    await start(
      { voiceOnboardingCompleted: true },
      { answers: [['list_dictation_history', true, []], ['kb_list', true, []], ['get_dictionary', true, []]] },
    );
    const page = main.page;
    const list = page.getByTestId('checklist');
    await list.getByText('Get set up').waitFor();
    await expect.poll(() => list.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
    await host.answer('get_dictionary', true, ['Quill']);
    await host.answer('kb_list', true, [{ id: 1, status: 'indexing' }]);
    await host.emit('knowledge-changed');
    await expect.poll(() => list.getByRole('button', { name: 'Teach it a word' }).getAttribute('data-done')).toBe('true');
    expect(await list.getByRole('button', { name: 'Add a document' }).getAttribute('data-done')).toBe('false');
    expect(await list.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('1');
    await screenshot(page, 'checklist');
    // A page change counts again (the document is indexed by now); what was done already is not
    // recorded twice.
    await host.answer('kb_list', true, [{ id: 1, status: 'ready' }]);
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'To-dos' }).click();
    await expect.poll(() => list.getByRole('button', { name: 'Add a document' }).getAttribute('data-done')).toBe('true');
    const done = (await captured(page)).filter(([name]) => name === 'checklist_done');
    expect(done).toEqual([
      ['checklist_done', { step: 'word' }],
      ['checklist_done', { step: 'document' }],
    ]);
    await list.getByRole('button', { name: 'Hide this checklist' }).click();
    await expect.poll(async () => (await store()).checklistDismissed).toBe(true);
    expect(await list.count()).toBe(0);
  });
});

