// The Dictation and "Dictionary & snippets" pages and the settings dialog through the real core,
// with canned answers where a test needs the core to refuse or a cloud answer: every settings
// tab with a push and a refusal, dictionary edits that keep words added elsewhere, snippets,
// the history's undoable delete and Delete all. AI apps write a real configuration file in the
// temporary home; deleting the account and feedback run against the host's fake cloud.
import { chmodSync, mkdirSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { type Host, type WindowPage, frames, openWindow, screenshot, startHost, until, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
const open: WindowPage[] = [];
afterEach(async () => {
  for (const w of open.splice(0)) await w.context.close();
  await host?.stop();
});

const USER = { userId: 'u1', email: 'ada@example.com', name: 'Ada' };
const FLAGS_ON = 'window.__QUILL_ANALYTICS_TEST__ = { flags: { answers: true } };';

async function start(
  options: { settings?: Record<string, unknown>; signedIn?: boolean; cloud?: boolean; clock?: boolean; before?: (h: Host) => Promise<void> } = {},
): Promise<Page> {
  host = await startHost({ settings: { voiceOnboardingCompleted: true, ...options.settings } });
  await host.answer(
    'get_auth_state',
    true,
    JSON.stringify(options.signedIn ? { authenticated: true, user: USER, emailAccount: true } : { authenticated: false }),
  );
  if (options.cloud !== undefined) await host.answer('get_cloud_enabled', true, options.cloud);
  await options.before?.(host);
  const w = await openWindow(browser(), host, 'main', undefined, { init: FLAGS_ON, clock: options.clock });
  open.push(w);
  await w.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  return w.page;
}

const store = () => host.get<Record<string, unknown>>('/__test/store');
const args = async (command: string) => (await host.calls(command)).map((c) => c.args);

async function openSettings(page: Page, tab: string) {
  const dialog = page.getByRole('dialog', { name: 'Settings' });
  if ((await dialog.count()) === 0) await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Settings' }).click();
  await dialog.getByRole('tab', { name: tab }).click();
  await expect.poll(() => dialog.getAttribute('data-tab')).toBe(tab);
  return dialog;
}

describe('Dictionary & snippets', () => {
  it('keeps a word added elsewhere, undoes a removal in place and refuses a duplicate snippet', async () => {
    // The dictionary as the core keeps it: each test step sets what a read answers.
    const stored = (words: string[]) => host.answer('get_dictionary', true, words);
    const page = await start({ before: async (h) => h.answer('get_dictionary', true, ['Ada', 'Grace']) });
    await host.answer('set_snippets', true, null);
    await page.getByRole('button', { name: 'Dictionary & snippets' }).click();
    const entries = page.getByTestId('dictionary-entry');
    await expect.poll(() => entries.allTextContents()).toEqual(['AdaEditRemove', 'GraceEditRemove']);

    // The voice bar remembers a word while the page is open; the next save keeps it.
    await stored(['Ada', 'Grace', 'Zed']);
    await host.answer('set_dictionary', true, ['Ada', 'Grace', 'Zed', 'Quill']);
    await page.getByLabel('Add a word').fill('Quill');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await expect.poll(() => entries.count()).toBe(4);
    expect((await args('set_dictionary')).at(-1)).toEqual({ words: ['Ada', 'Grace', 'Zed', 'Quill'] });
    await screenshot(page, 'dictionary-snippets');

    // Removing the first one and undoing puts it back first, after another word came meanwhile.
    await stored(['Ada', 'Grace', 'Zed', 'Quill']);
    await host.answer('set_dictionary', true, ['Grace', 'Zed', 'Quill']);
    await entries.first().getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await args('set_dictionary')).at(-1)).toEqual({ words: ['Grace', 'Zed', 'Quill'] });
    await page.getByText('Removed "Ada"').waitFor();
    await stored(['Grace', 'Zed', 'Quill', 'Lin']);
    await page.getByRole('status').filter({ hasText: 'Removed "Ada"' }).getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => (await args('set_dictionary')).at(-1)).toEqual({ words: ['Ada', 'Grace', 'Zed', 'Quill', 'Lin'] });

    // An edit the core refuses keeps the list shown.
    await stored(['Grace', 'Zed', 'Quill']);
    await host.answer('set_dictionary', false, 'disk full');
    await entries.nth(0).getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Edit word').fill('Grace Hopper');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText("Couldn't save the dictionary: disk full").waitFor();
    expect((await args('set_dictionary')).at(-1)).toEqual({ words: ['Grace Hopper', 'Zed', 'Quill'] });
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => entries.count()).toBe(3);

    // Snippets: one saved, a second with the same words refused as a duplicate.
    const snippets = page.getByTestId('snippets');
    await snippets.getByRole('button', { name: 'Add snippet' }).click();
    await page.getByLabel('Trigger').fill('my email');
    await page.getByLabel('Paste this').fill('ada@example.com');
    await page.getByTestId('snippet-editor').getByRole('button', { name: 'Save' }).click();
    await expect.poll(async () => (await store()).snippets).toEqual([{ trigger: 'my email', text: 'ada@example.com' }]);
    expect(await args('set_snippets')).toEqual([{ snippets: [{ trigger: 'my email', text: 'ada@example.com' }] }]);
    await snippets.getByRole('button', { name: 'Add snippet' }).click();
    await page.getByLabel('Trigger').fill('My  Email!');
    await page.getByLabel('Paste this').fill('other');
    await page.getByText('You already have a snippet for "My  Email!".').waitFor();
    expect(await page.getByTestId('snippet-editor').getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.getByLabel('Trigger').fill('My E-mail');
    await host.answer('set_snippets', false, 'no');
    await page.getByTestId('snippet-editor').getByRole('button', { name: 'Save' }).click();
    await page.getByText("Couldn't save that setting").waitFor();
    expect((await store()).snippets).toHaveLength(1);

    // A removed snippet comes back with Undo.
    await page.getByTestId('snippet-editor').getByRole('button', { name: 'Cancel' }).click();
    await host.answer('set_snippets', true, null);
    await snippets.getByTestId('snippet').getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await store()).snippets).toEqual([]);
    await page.getByText('No snippets yet.').waitFor();
    await page.getByRole('status').filter({ hasText: 'Removed snippet "my email"' }).getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => (await store()).snippets).toEqual([{ trigger: 'my email', text: 'ada@example.com' }]);
  });
});

const DAY = 86_400_000;
const NOW = new Date('2026-03-02T09:00:00Z').getTime();
const ENTRIES = [
  { id: 1, at: NOW - 3_600_000, text: 'Send the deck to Lin', appName: 'Slack', words: 5, heard: 'send the deck to lynn' },
  { id: 2, at: NOW - DAY, text: 'Dear team, the launch moves to Friday.', appName: 'Mail', words: 7, heard: null },
  { id: 3, at: NOW - 3 * DAY, text: 'Buy milk', appName: null, words: 2, heard: null },
];

describe('the Dictation page', () => {
  it('groups the history, undoes a delete and sends one held back when the window reloads', async () => {
    const page = await start({
      clock: true,
      before: async (h) => {
        await h.answer('list_dictation_history', true, { entries: ENTRIES, next: null });
        await h.answer('dictation_stats', true, { totalWords: 12345, wpm: 130, streakDays: 4, savedMs: 3_900_000 });
        await h.answer('delete_dictation', true, null);
      },
    });
    await page.getByRole('button', { name: 'Dictation', exact: true }).click();
    await page.getByText('About 1 h 5 min saved').waitFor();
    await page.getByText('12,345').waitFor();
    const history = page.getByTestId('dictation-history');
    await expect.poll(() => history.locator('h3').allTextContents()).toEqual(['Today', 'Yesterday', 'Friday 27 February']);
    const first = page.locator('[data-testid=dictation-entry][data-id="1"]');
    await first.hover();
    expect(await first.getByRole('button', { name: 'Paste as heard' }).count()).toBe(1);
    expect(await page.locator('[data-id="2"]').getByRole('button', { name: 'Paste as heard' }).count()).toBe(0);
    await screenshot(page, 'dictation-page');

    // Deleted and undone: nothing is sent, even after the undo time.
    await first.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => first.count()).toBe(0);
    await page.getByRole('status').filter({ hasText: 'Dictation deleted' }).getByRole('button', { name: 'Undo' }).click();
    await first.waitFor();
    await page.clock.runFor(6_000);
    expect(await host.calls('delete_dictation')).toEqual([]);

    // Deleted, then the window reloads within the 5 s: the delete still goes out.
    const second = page.locator('[data-id="2"]');
    await second.hover();
    await second.getByRole('button', { name: 'Delete' }).click();
    await expect.poll(() => second.count()).toBe(0);
    await page.reload();
    await expect.poll(async () => (await args('delete_dictation')).map((a) => a.id)).toContain(2);
    expect((await args('delete_dictation')).every((a) => a.id === 2)).toBe(true);
  });

  it('shows the off and empty states and a search without results', async () => {
    const page = await start({
      settings: { dictationHistory: false, cloudPolishSelection: false },
      before: async (h) => {
        await h.answer('set_polish_settings', true, null);
        await h.answer('list_dictation_history', true, { entries: [], next: null });
        await h.answer('dictation_stats', true, { totalWords: 0, wpm: 0, streakDays: 0, savedMs: 59_999 });
        await h.answer('set_dictation_history', true, null);
      },
    });
    await page.getByRole('button', { name: 'Dictation', exact: true }).click();
    await page.getByText(/^Dictation history is off\./).waitFor();
    expect(await page.getByLabel('Search dictations').count()).toBe(0);
    expect(await page.getByTestId('time-saved').count()).toBe(0);
    // The polish tile turns polishing selected text on through the core.
    const tile = page.getByTestId('polish-tile');
    await tile.getByText('Off.').waitFor();
    await tile.getByRole('button', { name: 'Turn on' }).click();
    await tile.getByRole('button', { name: 'Try it' }).waitFor();
    expect(await args('set_polish_settings')).toEqual([{ cloud: false, auto: false, selection: true }]);
    expect((await store()).cloudPolishSelection).toBe(true);
    await page.getByRole('button', { name: 'Open Settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await expect.poll(() => dialog.getAttribute('data-tab')).toBe('Dictation');
    // The switch points to the page the user came from, by the name it has there.
    await dialog.getByText(/^Keeps the text you dictate on this computer, for the Dictation page\. Never audio\./).waitFor();
    expect(await page.getByRole('heading', { name: 'Dictation', exact: true, level: 1 }).count()).toBe(1);
    await dialog.getByRole('switch', { name: 'Keep dictation history' }).click();
    await expect.poll(async () => (await store()).dictationHistory).toBe(true);
    expect(await args('set_dictation_history')).toEqual([{ keep: true, days: 14, excluded: expect.any(Array) }]);
    await dialog.getByRole('button', { name: 'Close settings' }).click();
    const nothingYet = page.getByText('Nothing yet. What you dictate is kept here for 14 days. Change this in Settings › Dictation.');
    await nothingYet.waitFor();
    // The search's answer is held: until it comes, the page says nothing about the search.
    await host.answer('list_dictation_history', true, { entries: [], next: null }, true);
    await page.getByLabel('Search dictations').fill('  zebra ');
    const zebra = { search: 'zebra', limit: 100, cursor: null };
    await until(async () => (await args('list_dictation_history')).some((a) => a.search === 'zebra'), 'the search for "zebra" to reach the host');
    expect(await page.getByText(/^No dictations match/).count()).toBe(0);
    expect(await nothingYet.count()).toBe(1);
    await host.post('/__test/release', { command: 'list_dictation_history' });
    await page.getByText('No dictations match "zebra".').waitFor();
    expect(await args('list_dictation_history')).toContainEqual(zebra);
  });
});

describe('the apps never kept in the history', () => {
  const OLD_SIX = [
    'com.1password.1password',
    'com.agilebits.onepassword7',
    'com.bitwarden.desktop',
    'com.apple.keychainaccess',
    'com.apple.Terminal',
    'com.googlecode.iterm2',
  ];

  it('reads an older file with every default, and an edit removes only what the user removed', async () => {
    // Written by the page when its default was six macOS identifiers; iTerm was removed then.
    const page = await start({
      settings: { historyExcludedApps: [...OLD_SIX.filter((a) => a !== 'com.googlecode.iterm2'), 'Slack'] },
      before: async (h) => h.answer('set_dictation_history', true, null),
    });
    const dialog = await openSettings(page, 'Dictation');
    const rows = dialog.getByTestId('excluded-app');
    const row = (name: string) => rows.filter({ hasText: new RegExp(`^${name}Remove$`) });
    for (const name of ['1Password', 'Bitwarden', 'KeePassXC', 'GNOME Terminal', 'Konsole', 'XTerm', 'Slack'])
      await row(name).waitFor();
    // Only applications of a Linux desktop have a line: the 28 defaults and the user's own. The
    // macOS and Windows ones stay in force without one (nor as their bare identifiers).
    await expect.poll(() => rows.count()).toBe(29);
    for (const name of ['iTerm', 'Keychain Access', '1Password 7', 'Terminal', 'Bash', 'Windows Terminal', 'Command Prompt', 'WSL', 'mintty', 'ConEmu', 'com.apple.keychainaccess'])
      expect(await row(name).count()).toBe(0);
    expect((await rows.allTextContents()).at(-1)).toBe('SlackRemove');
    await screenshot(page, 'settings-history-apps');

    const sent = async () => (await args('set_dictation_history')).at(-1)?.excluded as string[];
    await row('XTerm').getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await store()).historyExcludedAppsRemoved).toEqual(['com.googlecode.iterm2', 'xterm', 'uxterm']);
    const without = await sent();
    expect(without).not.toContain('xterm');
    expect(without).not.toContain('uxterm');
    for (const id of ['gnome-terminal', 'konsole', 'KeePassXC', 'org.keepassxc.KeePassXC', 'bash', 'Slack', 'com.apple.Terminal', 'com.apple.keychainaccess', 'WindowsTerminal'])
      expect(without).toContain(id);
    expect((await store()).historyExcludedApps).toEqual(without);
    await expect.poll(() => row('XTerm').count()).toBe(0);

    // Added back by name, XTerm comes back whole; a new app goes at the end; one listed already
    // (in another case) changes nothing.
    const add = async (name: string) => {
      await dialog.getByLabel('App name').fill(name);
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await expect.poll(() => dialog.getByLabel('App name').inputValue()).toBe('');
    };
    await add('xterm');
    await row('XTerm').waitFor();
    await expect.poll(async () => (await store()).historyExcludedAppsRemoved).toEqual(['com.googlecode.iterm2']);
    expect(await sent()).toEqual(expect.arrayContaining(['xterm', 'uxterm']));
    await add(' Zoom ');
    await row('Zoom').waitFor();
    const calls = (await host.calls('set_dictation_history')).length;
    await add('SLACK');
    expect((await host.calls('set_dictation_history')).length).toBe(calls);
    expect((await rows.allTextContents()).slice(-2)).toEqual(['SlackRemove', 'ZoomRemove']);
  });
});

async function choose(page: Page, scope: ReturnType<Page['getByRole']>, label: string, option: string, { kept = true } = {}) {
  // By keys, after any scrolling: a scroll closes the floating list.
  const box = scope.getByRole('combobox', { name: label });
  const drawn = () => frames(page);
  // A busy page can miss a key of the way there (the list not yet listening, a type-ahead that
  // timed out): the box then doesn't show the option, and the pick is made again, as a user
  // would make it. A pick the page refuses (`kept` false) is made once.
  for (let attempt = 1; ; attempt++) {
    await box.scrollIntoViewIfNeeded();
    await drawn();
    await box.focus();
    await page.keyboard.press('Enter');
    const list = page.getByRole('listbox', { name: label });
    await list.waitFor();
    await page.keyboard.type(option);
    // Type-ahead joins the keys that come within its time-out; on a busy machine the keys can
    // come further apart, so the active option is checked and, where another one is, reached by
    // arrows.
    const options = list.getByRole('option');
    const labels = (await options.allTextContents()).map((t) => t.trim());
    const want = labels.findIndex((l) => l.startsWith(option));
    for (let step = 0; want >= 0 && step <= labels.length; step++) {
      await drawn();
      const active = await options.evaluateAll((els) => els.findIndex((e) => e.getAttribute('aria-selected') === 'true'));
      if (active === want) break;
      await page.keyboard.press(active < want ? 'ArrowDown' : 'ArrowUp');
    }
    await page.keyboard.press('Enter');
    await list.waitFor({ state: 'detached' }).catch(() => {});
    await drawn();
    const shown = (await box.textContent()) ?? '';
    if (!kept || shown.includes(option) || attempt === 3) return;
    if (await list.isVisible()) await page.keyboard.press('Escape');
  }
}

describe('the settings dialog', () => {
  it('pushes each tab’s changes to the core before storing them, and keeps a refused one', async () => {
    const page = await start({
      cloud: true,
      signedIn: true,
      before: async (h) => {
        for (const c of ['set_polish_settings', 'set_dictation_cues', 'set_dictation_style', 'allow_todo_digest'])
          await h.answer(c, true, null);
        await h.answer('set_keep_audio', false, 'audio store busy');
        await h.answer('set_voice_language', false, 'Unknown language');
        // The tab's first read is held until after the switch: its older answer must not undo it.
        await h.answer('launch_at_login', true, 'off', true);
        await h.answer('set_launch_at_login', true, 'needsApproval');
        await h.answer('notification_status', true, 'denied');
        await h.answer('kb_list', true, [{ name: 'a', status: 'ready' }, { name: 'b', status: 'archived' }]);
        await h.answer('mic_in_use', true, 'USB Mic');
        await h.answer('dictation_mic_in_use', true, 'USB Mic');
      },
    });

    let dialog = await openSettings(page, 'General');
    // Windows can't be kept out of captures here: the switch is off and says why.
    const capture = dialog.getByRole('switch', { name: "Don't show Quill in screen capture" });
    await dialog.getByTestId('capture-unavailable').getByText("Hiding from screen capture isn't available on this system: X11 can't leave a window out of screenshots or screen shares.").waitFor();
    expect([await capture.getAttribute('aria-checked'), await capture.isDisabled()]).toEqual(['false', true]);
    await dialog.getByText("A Bluetooth headset's mic adds about a second before dictation starts", { exact: false }).waitFor();
    await dialog.getByRole('switch', { name: 'Polish selected text' }).click();
    await expect.poll(async () => (await store()).cloudPolishSelection).toBe(false);
    expect(await args('set_polish_settings')).toEqual([{ cloud: false, auto: false, selection: false }]);
    await screenshot(page, 'settings-general');

    dialog = await openSettings(page, 'System');
    await dialog.getByText('Opens Quill when you log in.').waitFor();
    await dialog.getByRole('switch', { name: 'Launch at login' }).click();
    await dialog.getByText('Allow Quill in the autostart folder.').waitFor();
    expect(await dialog.getByRole('switch', { name: 'Launch at login' }).getAttribute('aria-checked')).toBe('true');
    await expect.poll(async () => (await store()).launchAtLogin).toBe(true);
    await expect.poll(async () => (await host.calls('launch_at_login')).length).toBeGreaterThan(0);
    expect(await host.post('/__test/release', { command: 'launch_at_login' })).toMatchObject({ released: expect.any(Number) });
    await dialog.getByRole('switch', { name: 'Sounds' }).click();
    await expect.poll(() => args('set_dictation_cues')).toEqual([{ sounds: true, mute: false }]);
    await expect.poll(async () => (await store()).dictationSounds).toBe(true);
    // The first read's answer ('off') came after the switch's and left it as it was.
    await dialog.getByText('Allow Quill in the autostart folder.').waitFor();
    expect(await dialog.getByRole('switch', { name: 'Launch at login' }).getAttribute('aria-checked')).toBe('true');
    await screenshot(page, 'settings-system');

    dialog = await openSettings(page, 'Meetings');
    await dialog.getByRole('switch', { name: 'Keep audio for 7 days' }).click();
    await page.getByText("Couldn't save that setting").waitFor();
    expect((await store()).keepAudio ?? false).toBe(false);
    expect(await dialog.getByRole('switch', { name: 'Keep audio for 7 days' }).getAttribute('aria-checked')).toBe('false');
    await screenshot(page, 'settings-meetings');

    dialog = await openSettings(page, 'Dictation');
    await choose(page, dialog, 'Language', 'French', { kept: false });
    await page.getByText("Couldn't change the language: Unknown language").waitFor();
    expect((await store()).voiceLanguage ?? 'auto').toBe('auto');
    await choose(page, dialog, 'Email', 'Formal');
    await expect.poll(async () => (await store()).dictationStyle).toEqual({ email: 'formal' });
    expect(await args('set_dictation_style')).toEqual([{ styles: { email: 'formal' } }]);
    await screenshot(page, 'settings-dictation');

    dialog = await openSettings(page, 'Live Answers');
    await dialog.getByRole('button', { name: '1 document' }).waitFor();
    await choose(page, dialog, 'Answer length', 'Detailed');
    await expect.poll(async () => ((await store()).liveAnswers as { answerLength?: string })?.answerLength).toBe('detailed');
    await dialog.getByLabel('Answer instructions').fill('x'.repeat(1005));
    await expect.poll(() => dialog.getByTestId('instructions-counter').textContent()).toBe('1,000 / 1,000');
    await dialog.getByLabel('Answer instructions').blur();
    await expect.poll(async () => ((await store()).answerInstructions as string)?.length).toBe(1000);
    await screenshot(page, 'settings-live-answers');

    dialog = await openSettings(page, 'To-dos');
    await dialog.getByRole('switch', { name: 'Morning digest' }).click();
    await expect.poll(async () => (await store()).todoDigest).toBe(true);
    await dialog.getByTestId('digest-denied').waitFor();
    expect(await host.calls('allow_todo_digest')).toHaveLength(1);
    await screenshot(page, 'settings-todos');

    dialog = await openSettings(page, 'AI apps');
    await dialog.getByRole('switch', { name: 'Let AI apps read my meetings and tick off my to-dos' }).click();
    await expect.poll(async () => (await store()).aiAppsEnabled).toBe(true);
    await screenshot(page, 'settings-ai-apps');

    dialog = await openSettings(page, 'Account');
    await dialog.getByText('ada@example.com').waitFor();
    await screenshot(page, 'settings-account');

    dialog = await openSettings(page, 'Privacy');
    await expect.poll(() => dialog.getByTestId('mic-line').textContent()).toBe('Quill records from USB Mic.');
    await dialog.getByText(/^Usage analytics:/).waitFor();
    await dialog.getByRole('switch', { name: 'Share usage analytics' }).click();
    await expect.poll(async () => (await store()).shareAnalytics).toBe(false);
    await dialog.getByText(/^Feature check:/).waitFor();
    await screenshot(page, 'settings-privacy');

    dialog = await openSettings(page, 'Shortcuts');
    await page.getByTestId('shortcut-sheet').waitFor();
    await screenshot(page, 'settings-shortcuts');

    // Escape closes the sheet alone, back to the page under it; the next one the dialog.
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('shortcut-sheet').count()).toBe(0);
    await expect.poll(() => dialog.getAttribute('data-tab')).toBe('Privacy');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    const main = open[0];
    // The refused push is logged; nothing else went wrong.
    expect(main.consoleErrors.filter((e) => !e.includes('Failed to load resource'))).toEqual(['set_keep_audio failed: audio store busy']);
  });

  it('names the tray on the System page only where the desktop has a tray host', async () => {
    const page = await start({
      settings: { showBarAlways: false, shortcuts: { toggleWindow: 'Hyper+X' } },
      before: (h) => h.answer('tray_host', true, false),
    });
    let dialog = await openSettings(page, 'System');
    const taskbar = dialog.getByRole('switch', { name: 'Show app in the taskbar' });
    await dialog
      .getByText('Off, Quill leaves the taskbar and the app switcher. The Quill bar and the Toggle Window shortcut still open it.')
      .waitFor();
    expect(await dialog.getByRole('switch', { name: 'Hide tray icon' }).count()).toBe(0);
    expect(await dialog.getByTestId('settings-system').textContent()).not.toMatch(/tray|Show or hide/i);
    await screenshot(page, 'settings-system-no-tray');
    // No tray icon to come back by: with the bar off and the window shortcut refused, the
    // taskbar entry stays.
    await taskbar.click();
    await page
      .getByText("Can't hide the taskbar entry: the Hyper+X shortcut isn't registered, so there would be no way to reopen the app.")
      .waitFor();
    expect((await store()).showInDock ?? true).toBe(true);

    // With a tray host the page offers to hide its icon, and the icon is a way back.
    await host.answer('tray_host', true, true);
    await openSettings(page, 'General');
    dialog = await openSettings(page, 'System');
    await dialog.getByRole('switch', { name: 'Hide tray icon' }).waitFor();
    await dialog
      .getByText('Off, Quill leaves the taskbar and the app switcher. The tray icon, the Quill bar and the Toggle Window shortcut still open it.')
      .waitFor();
    await taskbar.click();
    await expect.poll(async () => (await store()).showInDock).toBe(false);
  });

  it('asks with the Cloud sheet before turning Cloud on the first time', async () => {
    const page = await start({ cloud: false, before: async (h) => h.answer('set_cloud_enabled', true, null) });
    const dialog = await openSettings(page, 'General');
    await dialog.getByRole('switch', { name: 'Cloud' }).click();
    const sheet = page.getByRole('dialog', { name: 'Turn on Cloud?' });
    await sheet.waitFor();
    expect(await sheet.getByRole('button', { name: 'Turn on Cloud' }).evaluate((b) => b === document.activeElement)).toBe(true);
    await screenshot(page, 'cloud-sheet');
    await sheet.getByRole('button', { name: 'Not now' }).click();
    expect(await host.calls('set_cloud_enabled')).toEqual([]);
    await dialog.getByRole('switch', { name: 'Cloud' }).click();
    await sheet.getByRole('button', { name: 'Turn on Cloud' }).click();
    await expect.poll(async () => (await store()).cloudSheetSeen).toBe(true);
    expect(await args('set_cloud_enabled')).toEqual([{ enabled: true }]);
  });

  it('deletes everything after asking, then empties the lists the core keeps', async () => {
    const page = await start({
      settings: { snippets: [{ trigger: 'sig', text: 'Ada' }], dictationStyle: { email: 'formal' } },
      before: async (h) => {
        for (const c of ['delete_all', 'set_dictation_style', 'set_snippets']) await h.answer(c, true, null);
        await h.answer('set_dictionary', true, []);
      },
    });
    const dialog = await openSettings(page, 'Privacy');
    await dialog.getByRole('button', { name: 'Delete all' }).click();
    const ask = dialog.getByRole('alertdialog', { name: 'Delete all' });
    await ask.getByText(/^Delete every note, its transcript and audio/).waitFor();
    await screenshot(page, 'settings-delete-all');
    await ask.getByRole('button', { name: 'Delete all' }).click();
    await page.getByText('All notes, to-dos and projects, and dictation data deleted.').waitFor();
    expect(await host.calls('delete_all')).toHaveLength(1);
    expect(await args('set_snippets')).toEqual([{ snippets: [] }]);
    expect(await args('set_dictation_style')).toEqual([{ styles: {} }]);
    expect(await args('set_dictionary')).toEqual([{ words: [] }]);
    const s = await store();
    expect([s.snippets, s.dictationStyle]).toEqual([[], {}]);

    await host.answer('delete_all', false, 'A recording is being saved');
    await dialog.getByRole('button', { name: 'Delete all' }).click();
    await ask.getByRole('button', { name: 'Delete all' }).click();
    await page.getByText("Couldn't delete: A recording is being saved").waitFor();
  });

  it('finds the AI apps on a temporary home and adds Quill to the configuration file, keeping a backup', async () => {
    const page = await start({ settings: { aiAppsEnabled: true } });
    // Claude Desktop is installed (its desktop entry starts a program that is there) with its
    // configuration folder; Cursor isn't. The file starts with a byte-order mark and holds
    // another server and a key of its own.
    const apps = join(host.home, 'data', 'applications');
    mkdirSync(apps, { recursive: true });
    writeFileSync(join(apps, 'claude-desktop.desktop'), '[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true %u\n');
    const folder = join(host.home, '.config', 'Claude');
    mkdirSync(folder, { recursive: true });
    const file = join(folder, 'claude_desktop_config.json');
    const before = '\ufeff' + JSON.stringify({ theme: 'dark', mcpServers: { notes: { command: '/usr/bin/notes', args: [] } } });
    writeFileSync(file, before, { mode: 0o640 });
    chmodSync(file, 0o640);
    const dialog = await openSettings(page, 'AI apps');
    await dialog.getByTestId('ai-app-claude').getByRole('button', { name: 'Add to Claude' }).waitFor();
    await dialog.getByTestId('ai-app-cursor').getByText(/isn't installed/).waitFor();
    await dialog.getByText('Advanced: edit the config file').click();
    await dialog.getByTestId('ai-app-advanced-cursor').getByText("Cursor isn't installed.").waitFor();
    await dialog.getByTestId('ai-app-advanced-claude').getByRole('button', { name: 'Add' }).click();
    const added = dialog.getByTestId('ai-app-added');
    await added.getByText(`Added to ${file}:`).waitFor();

    // The core wrote the entry for this very program, kept the rest, and saved the old file.
    const quill = { command: realpathSync(process.env.QUILL_UI_HOST!), args: ['--mcp'] };
    const written = readFileSync(file, 'utf8');
    expect(written.startsWith('\ufeff')).toBe(false);
    expect(JSON.parse(written)).toEqual({ theme: 'dark', mcpServers: { notes: { command: '/usr/bin/notes', args: [] }, quill } });
    expect(statSync(file).mode & 0o777).toBe(0o640);
    expect(await added.locator('pre').textContent()).toBe(JSON.stringify({ mcpServers: { quill } }, null, 2));
    const backups = readdirSync(folder).filter((n) => n.startsWith('claude_desktop_config.json.quill-backup-'));
    expect(backups).toHaveLength(1);
    expect(readFileSync(join(folder, backups[0]), 'utf8')).toBe(before);
    await added.getByText(`Your old file is saved as ${join(folder, backups[0])}.`).waitFor();
    await added.getByText('Restart Claude Desktop to use it.').waitFor();
    // The status is read again after the action: the entry now counts as added.
    await dialog.getByTestId('ai-app-claude').getByRole('button', { name: 'Replace with the one-click version' }).waitFor();
    await screenshot(page, 'settings-ai-apps-added');
  });
});

describe('the feedback link', () => {
  it('shows the address to copy when no mail program opens', async () => {
    // Signed out, feedback goes by mail; xdg-open finds no mail program.
    const page = await start({
      before: async (h) => {
        await h.answer('open_url', false, 'Failed to open browser: xdg-open exited with 3');
        await h.answer('copy_text', true, null);
      },
    });
    const dialog = await openSettings(page, 'General');
    await dialog.getByRole('button', { name: 'Send feedback' }).click();
    const notice = page.getByRole('alert').filter({ hasText: "Couldn't open a mail app." });
    await notice.getByText("Couldn't open a mail app. Write to support@larkwell.app.").waitFor();
    expect(String((await args('open_url'))[0].url)).toMatch(/^mailto:support@larkwell\.app\?/);
    await screenshot(page, 'feedback-no-mail-program');
    await notice.getByRole('button', { name: 'Copy address' }).click();
    await expect.poll(() => args('copy_text')).toEqual([{ text: 'support@larkwell.app' }]);
    await page.getByText('Copied.').waitFor();
  });
});

// The account settings against the fake cloud: a user signed in long ago, the real sign-in,
// account and feedback commands, and the service's own refusals.
describe('the account and feedback', () => {
  async function startSignedIn(): Promise<Page> {
    host = await startHost({ settings: { voiceOnboardingCompleted: true }, cloud: true, account: true });
    const w = await openWindow(browser(), host, 'main', undefined, { init: FLAGS_ON });
    open.push(w);
    await w.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    return w.page;
  }
  type Account = { code: string | null; feedback: Record<string, unknown>[]; deleted: string[] };
  const account = () => host.get<Account>(`/__test/account?email=${encodeURIComponent(USER.email)}`);
  const deletes = async () => (await host.cloudRequests()).filter((r) => r.path === '/v1/account/delete');

  // Deleting asks to confirm it's the user (the sign-in is too old), who signs in again with the
  // code mailed to the account's address; the deletion then runs once more.
  async function deleteAndSignInAgain(page: Page) {
    const dialog = await openSettings(page, 'Account');
    await dialog.getByText(USER.email).waitFor();
    await dialog.getByTestId('delete-account').getByRole('button', { name: 'Delete account' }).click();
    await dialog.getByRole('alertdialog', { name: 'Delete account' }).getByRole('button', { name: 'Delete account' }).click();
    await expect.poll(() => page.getByTestId('home').getAttribute('data-sign-in')).toBe('delete');
    expect(await deletes()).toEqual([]);
    // The code goes to the account's address at once.
    const signIn = page.getByRole('dialog', { name: 'Sign in' });
    const code = await until(async () => (await account()).code ?? '', 'the e-mailed code');
    await signIn.getByLabel('Code').fill(code);
  }

  it('deletes the account after confirming it is the user, retrying once', async () => {
    const page = await startSignedIn();
    await deleteAndSignInAgain(page);
    await page.getByText('Account deleted').waitFor();
    expect((await account()).deleted).toHaveLength(1);
    expect(await deletes()).toHaveLength(1);
    // Signed out at the sign-in service too.
    expect((await host.cloudRequests()).some((r) => r.path === '/oauth2/revoke')).toBe(true);
    const [, state] = await host.invoke<string>('get_auth_state');
    expect(JSON.parse(state)).toEqual({ authenticated: false });
  });

  it('gives up after a second refusal with a sentence', async () => {
    const page = await startSignedIn();
    // The service's clock runs ahead: even the new sign-in is too old for it.
    await host.post('/__test/account/clock', { seconds: 600 });
    await deleteAndSignInAgain(page);
    await page.getByText('Sign in again to delete your account.').waitFor();
    expect(await deletes()).toHaveLength(1);
    expect((await account()).deleted).toEqual([]);
    const [, state] = await host.invoke<string>('get_auth_state');
    expect(JSON.parse(state).authenticated).toBe(true);
  });

  it('sends feedback, and offers a retry and e-mail when it does not go through', async () => {
    const page = await startSignedIn();
    // The mail program and the clipboard belong to the desktop, which this host has none of.
    await host.answer('copy_text', true, null);
    await host.answer('open_url', true, null);
    const dialog = await openSettings(page, 'General');
    await dialog.getByRole('button', { name: 'Send feedback' }).click();
    const sheet = page.getByRole('dialog', { name: 'Send feedback' });
    const send = sheet.getByRole('button', { name: 'Send', exact: true });
    expect(await send.isDisabled()).toBe(true);
    await sheet.getByLabel('Feedback').fill(`  ${'a'.repeat(2001)}  `);
    await expect.poll(() => sheet.getByTestId('feedback-counter').textContent()).toBe('Too long by 1 · 2,001 / 2,000');
    expect(await send.isDisabled()).toBe(true);

    // The service is down: not sent, with a retry and the e-mail way.
    await host.post('/__test/cloud/script', { path: '/v1/feedback', status: 503, body: { error: 'Unavailable' } });
    await sheet.getByLabel('Feedback').fill('  The search is great.  ');
    await send.click();
    await sheet.getByText("Your feedback didn't go through.").waitFor();
    await sheet.getByRole('button', { name: 'Retry' }).waitFor();
    await screenshot(page, 'feedback-refused');
    await sheet.getByRole('button', { name: 'Email us instead' }).click();
    await expect.poll(() => args('open_url')).toHaveLength(1);
    expect((await args('copy_text'))[0]).toEqual({ text: '  The search is great.  ' });
    expect(String((await args('open_url'))[0].url)).toMatch(/^mailto:/);

    // The service no longer takes the sign-in: a sentence and a way to sign in, no retry.
    await host.post('/__test/cloud/script', { path: '/v1/feedback', status: 401, body: { error: 'Unauthorized' } });
    await sheet.getByRole('button', { name: 'Retry' }).click();
    await sheet.getByText('Sign in again to send feedback, or email us instead.').waitFor();
    await sheet.getByRole('button', { name: 'Sign in' }).waitFor();

    // Closed and opened again, the draft is still there; this time it goes through.
    await page.keyboard.press('Escape');
    await expect.poll(() => sheet.count()).toBe(0);
    await dialog.getByRole('button', { name: 'Send feedback' }).click();
    expect(await sheet.getByLabel('Feedback').inputValue()).toBe('  The search is great.  ');
    await sheet.getByRole('button', { name: 'Send', exact: true }).click();
    await page.getByText('Thanks. Your feedback is with the Quill team.').waitFor();
    expect(await sheet.count()).toBe(0);
    const sent = (await account()).feedback;
    expect(sent.map((f) => f.text)).toEqual(['The search is great.']);
    expect(sent[0]).toEqual(expect.objectContaining({ appVersion: expect.any(String), os: expect.any(String) }));
    expect((await host.cloudRequests()).filter((r) => r.path === '/v1/feedback')).toHaveLength(3);
  });
});
