// A build that can't set voice up (no signing key for the voice models) as a newcomer meets it,
// signed out: no place offers a sign-in that couldn't help, each says why voice isn't there (and
// none sends the user to a meeting), and a recorded meeting's Resume is greyed like Start meeting.
// And a setup that failed but can be tried again: why and when, with Retry.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const NO_KEY = 'This build has no signing key for voice models';
const WHY = `Voice isn't set up. ${NO_KEY}.`;

describe('a build without voice', () => {
  it('says why voice is missing wherever it is offered, and offers no sign-in for it', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.answer('get_voice_state', true, { status: 'unavailable', reason: NO_KEY, retry: false });
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    const sidebar = page.getByRole('navigation', { name: 'Sidebar' });
    await sidebar.waitFor();
    const signInDialog = page.getByRole('dialog', { name: 'Sign in' });
    const notice = page.locator('[data-notice="voice-why"]');

    // The Meetings page: the reason, no Retry, a greyed Start meeting and an empty list that
    // doesn't send the user to it.
    await page.getByTestId('voice-state').getByText(WHY).waitFor();
    expect(await page.getByTestId('voice-state').getByRole('button', { name: 'Retry' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Start meeting' }).isDisabled()).toBe(true);
    await page.getByTestId('meetings-list').getByText('No meetings yet.', { exact: true }).waitFor();
    expect(await page.getByText(/Press Start meeting/).count()).toBe(0);

    // The sidebar says why in place of "Sign in to dictate".
    await sidebar.getByText(WHY).waitFor();
    expect(await sidebar.getByRole('button', { name: 'Sign in to dictate' }).count()).toBe(0);
    await screenshot(page, 'voice-unavailable-meetings');

    // The empty To-dos page doesn't send the user to a meeting that can't start.
    await sidebar.getByRole('button', { name: 'To-dos' }).click();
    await page.getByText('Action items from your calls land here. Add your own above.').waitFor();
    expect(await page.getByText(/Start a meeting/).count()).toBe(0);
    await sidebar.getByRole('button', { name: 'Meetings' }).click();
    await page.getByTestId('voice-state').getByText(WHY).waitFor();

    // The checklist's "Try dictation": why, no sign-in.
    await page.getByTestId('checklist').getByRole('button', { name: 'Try dictation' }).click();
    await notice.getByText(WHY).waitFor();
    expect(await signInDialog.count()).toBe(0);
    await notice.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => notice.count()).toBe(0);

    // The quick note and meeting shortcuts: why, no sign-in, nothing started.
    for (const key of ['CommandOrControl+Shift+J', 'CommandOrControl+Shift+N']) {
      await expect
        .poll(async () => (await host.get<{ registered: boolean }>(`/__test/shortcut?key=${encodeURIComponent(key)}`)).registered)
        .toBe(true);
      await host.post('/__test/shortcut', { shortcut: key, state: 'press' });
      await host.post('/__test/shortcut', { shortcut: key, state: 'release' });
    }
    await notice.getByText(WHY).waitFor();
    await notice.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => notice.count()).toBe(0);
    // A dictation press (the voice bar's microphone or the dictation keys) that found the user
    // signed out.
    await host.emit('dictation-needs-sign-in');
    await notice.getByText(WHY).waitFor();
    await page.getByRole('heading', { name: 'Meetings' }).waitFor();
    expect(await signInDialog.count()).toBe(0);
    expect(await page.getByTestId('home').getAttribute('data-sign-in')).toBe('');
    const names = (await host.calls()).map((c) => c.name);
    expect(names).not.toContain('start_notes_recording');
    expect(names).not.toContain('toggle_quick_note');
  });

  it("greys a recorded meeting's Resume like Start meeting, saying why", async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.note({
      title: 'Weekly sync',
      started_at: Date.UTC(2026, 2, 2, 8, 0),
      duration_ms: 600_000,
      lines: [{ stream: 'mic', start_ms: 0, end_ms: 2_000, text: 'Morning all.' }],
    });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.answer('get_voice_state', true, { status: 'unavailable', reason: NO_KEY, retry: false });
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    await page.getByRole('button', { name: 'Weekly sync', exact: true }).click();
    const resume = page.getByRole('button', { name: 'Resume' });
    await resume.waitFor();
    await expect.poll(() => resume.isDisabled()).toBe(true);
    expect(await resume.getAttribute('title')).toBe(WHY);
    await screenshot(page, 'voice-unavailable-resume');
  });

  it('a failed setup that can be tried again: why and when, with Retry, on the page and in the sidebar', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    const reason = "The voice model couldn't be loaded";
    const triedAt = FIXED_TIME.getTime() - 125_000;
    await host.answer('get_voice_state', true, { status: 'failed', reason, retry: true, triedAt });
    // On the page clock, which moves only when this test moves it.
    main = await openWindow(browser(), host, 'main', undefined, { clock: true });
    const page = main.page;
    const line = (ago: string) => `Voice couldn't finish setting up. ${reason} · tried ${ago}.`;
    await page.getByTestId('voice-state').getByText(line('2 min ago')).waitFor();
    expect(await page.getByRole('button', { name: 'Start meeting' }).isDisabled()).toBe(true);
    const sidebar = page.getByRole('navigation', { name: 'Sidebar' });
    await sidebar.getByText(line('2 min ago')).waitFor();
    await sidebar.getByRole('button', { name: 'Sign in to dictate' }).waitFor();
    await screenshot(page, 'voice-failed-sidebar');
    // The time moves on while the line is shown.
    await page.clock.runFor(60_000);
    await page.getByTestId('voice-state').getByText(line('3 min ago')).waitFor();
    await sidebar.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(async () => (await host.calls()).map((c) => c.name)).toContain('retry_voice_setup');

    // Retries that fail again within the minute: each shows the time it was tried, to the second.
    const still = "The voice model still couldn't be loaded";
    const again = (at: string) => `Voice couldn't finish setting up. ${still} · tried at ${at}.`;
    for (const [later, at] of [
      [0, '09:01:00'],
      [4_000, '09:01:04'],
    ] as const) {
      await page.clock.runFor(later);
      const retries = (await host.calls('retry_voice_setup')).length;
      if (later) await page.getByTestId('voice-state').getByRole('button', { name: 'Retry' }).click();
      await expect.poll(async () => (await host.calls('retry_voice_setup')).length).toBe(retries + (later ? 1 : 0));
      await host.answer('get_voice_state', true, { status: 'failed', reason: still, retry: true, triedAt: FIXED_TIME.getTime() + 60_000 + later });
      await host.emit('voice-status', 'failed');
      await page.getByTestId('voice-state').getByText(again(at)).waitFor();
    }
  });
});

describe('voice being set up', () => {
  // The Meetings page is as wide as its content while the list is empty, and the line under the
  // search field is short while voice sets up ("Setting up voice: 45%."): the field then shrank
  // below its placeholder, which was cut.
  it('leaves the empty Meetings page room for the whole search placeholder', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.answer('get_voice_state', true, { status: 'preparing' });
    await host.answer('get_voice_progress', true, 45);
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    await page.getByTestId('voice-state').getByText('Setting up voice: 45%.').waitFor();
    await page.getByTestId('meetings-list').getByText('No meetings yet.', { exact: true }).waitFor();
    const field = page.getByLabel('Search notes');
    // The placeholder's width in the field's own font, against the room inside the field.
    const { text, room } = await field.evaluate((input: HTMLInputElement) => {
      const style = getComputedStyle(input);
      const context = document.createElement('canvas').getContext('2d')!;
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: context.measureText(input.placeholder).width, room: inner };
    });
    expect(text).toBeGreaterThan(50);
    expect(room).toBeGreaterThanOrEqual(text);
    await screenshot(page, 'voice-preparing-meetings');
  });
});
