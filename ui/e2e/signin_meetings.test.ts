// Sign-in and a meeting recording in the main window through the real core. The sign-in steps
// that need a browser or a mailbox are stood in by canned answers. Meetings record for real: the
// host runs the recorder on a private sound server with the generated models, and only what real
// speech or long recordings reach slowly (lines, partials, warnings) is injected.
import { afterEach, describe, expect, it } from 'vitest';

import { type Host, type WindowPage, asked, openWindow, screenshot, startHost, unanswered, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const USER = JSON.stringify({ userId: 'u1', email: 'ada@example.com', name: 'Ada' });

// `settings`: the stored settings; by default the first run's set-up is done.
async function start(signedIn: boolean, capture = false, settings: Record<string, unknown> = { voiceOnboardingCompleted: true }) {
  host = await startHost({ capture, settings });
  await host.answer(
    'get_auth_state',
    true,
    signedIn ? JSON.stringify({ authenticated: true, user: JSON.parse(USER), emailAccount: true }) : '{"authenticated":false}',
  );
  main = await openWindow(browser(), host, 'main');
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

const dialog = () => main.page.getByRole('dialog', { name: 'Sign in' });

describe('sign-in', () => {
  it('signs in with an e-mail code, the code taken from the clipboard on focus once', async () => {
    await start(false);
    await host.emit('signed-out');
    await main.page.locator('[data-notice="signed-out"]').getByRole('button', { name: 'Sign in' }).click();
    await dialog().getByText('Sign in or create your account').waitFor();
    await dialog().getByText('Meeting notes, Live Answers and more on one account.').waitFor();
    await screenshot(main.page, 'sign-in-start');

    await host.answer('send_sign_in_code', true, null);
    await host.answer('sign_in_code_length', true, 8);
    await host.answer('clipboard_sign_in_code', true, null);
    await dialog().getByLabel('Email').fill('ada@example.com');
    await dialog().getByRole('button', { name: 'Send code' }).click();
    await dialog().getByText('Enter the code we sent to ada@example.com').waitFor();
    await dialog().getByText(/Resend code in \d+ s/).waitFor();
    await screenshot(main.page, 'sign-in-code');

    // A wrong code on the clipboard is tried once; focusing again doesn't try it twice.
    await host.answer('verify_sign_in_code', false, 'Wrong code');
    await host.answer('clipboard_sign_in_code', true, '11112222');
    await main.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await dialog().getByRole('alert').filter({ hasText: "That code isn't right." }).waitFor();
    // The focus asks for the clipboard at once; once the page has read every answer, it has
    // decided on the code it got.
    await main.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => unanswered(main, 'clipboard_sign_in_code')).toBe(0);
    expect(await asked(main, 'verify_sign_in_code')).toBe(1);
    expect((await host.calls('verify_sign_in_code')).map((c) => c.args.code)).toEqual(['11112222']);

    // Typing: six digits are not enough for an 8-digit code; the eighth verifies at once.
    await host.answer('verify_sign_in_code', true, USER);
    await dialog().getByLabel('Code').fill('1234 56');
    expect(await dialog().getByLabel('Code').inputValue()).toBe('123456');
    await dialog().getByLabel('Code').fill('12345678');
    await expect.poll(async () => (await dialog().count()) === 0).toBe(true);
    expect((await host.calls('verify_sign_in_code')).map((c) => c.args.code)).toEqual(['11112222', '12345678']);
    expect(main.consoleErrors).toEqual([]);
  });

  // Both ways out sign the page out as the core is: the sidebar, the account page and the
  // shortcuts that need an account all see it at once.
  it.each(['the sidebar', 'Settings › Account'])('signs out from %s', async (where) => {
    await start(true);
    const sidebar = main.page.getByRole('navigation', { name: 'Sidebar' });
    const settings = main.page.getByTestId('settings-dialog');
    const account = async () => {
      await sidebar.getByRole('button', { name: 'Settings' }).click();
      await settings.getByRole('tab', { name: 'Account' }).click();
    };
    if (where === 'the sidebar') {
      await sidebar.getByText('ada@example.com').click();
      await sidebar.getByRole('button', { name: 'Sign out' }).click();
    } else {
      await account();
      await settings.getByRole('button', { name: 'Sign out' }).click();
    }
    await sidebar.getByRole('button', { name: 'Sign in to dictate' }).waitFor();
    expect(await sidebar.getByText('ada@example.com').count()).toBe(0);
    expect(await host.calls('sign_out')).toHaveLength(1);
    if (where === 'the sidebar') await account();
    await settings.getByTestId('account-email').getByText('Not signed in').waitFor();
    await settings.getByRole('button', { name: 'Close settings' }).click();

    // A quick voice note needs an account again.
    const NOTE = 'CommandOrControl+Shift+J';
    await expect.poll(async () => (await host.get<{ registered: boolean }>(`/__test/shortcut?key=${encodeURIComponent(NOTE)}`)).registered).toBe(true);
    await host.post('/__test/shortcut', { shortcut: NOTE, state: 'press' });
    await dialog().getByText('Say a thought and get it back as a tidy note.').waitFor();
    expect(await host.calls('toggle_quick_note')).toHaveLength(0);
    // The account that left isn't offered back: the card asks for an e-mail.
    await dialog().getByLabel('Email').waitFor();
    expect(await dialog().getByText(/Continue as/).count()).toBe(0);
    expect(main.consoleErrors).toEqual([]);
  });

  it('waits for Google in the browser and maps its error', async () => {
    await start(false);
    await host.emit('signed-out');
    await main.page.locator('[data-notice="signed-out"]').getByRole('button', { name: 'Sign in' }).click();
    await host.answer('start_login', true, null);
    await dialog().getByRole('button', { name: 'Continue with Google' }).click();
    await dialog().getByText('Finish in your browser').waitFor();
    await screenshot(main.page, 'sign-in-browser');
    await host.emit('auth-error', "Google sign-in didn't finish: access_denied");
    await dialog()
      .getByRole('alert')
      .filter({ hasText: "Google sign-in didn't finish: access_denied. Try again or use email." })
      .waitFor();
    await dialog().getByText('Sign in or create your account').waitFor();
  });
});

// The id of the meeting the page started (its first read of the note).
async function liveId(): Promise<number> {
  await expect.poll(async () => (await host.calls('get_note')).length).toBeGreaterThan(0);
  return (await host.calls('get_note'))[0].args.id as number;
}

describe('a meeting', () => {
  it('records: lines, partials, warnings in order, the consent line, notes saved before the stop', async () => {
    await start(true, true);
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    const live = main.page.getByTestId('live-view');
    await live.waitFor();
    await live.getByTestId('consent').getByText("Let people know you're taking notes.").waitFor();
    const id = await liveId();

    // A minute of recording: the recorder's own status shows the time.
    await host.clock(65_000);
    await expect.poll(() => live.getByTestId('elapsed').textContent()).toBe('1:05');
    await host.segment({ note_id: id, stream: 'system', start_ms: 0, end_ms: 1_500, text: 'we use jira daily' });
    await host.segment({ note_id: id, stream: 'mic', start_ms: 60_000, end_ms: 61_000, text: 'Sounds good.' });
    await host.emit('transcript_partial', { note_id: id, stream: 'system', start_ms: 64_000, text: 'and then the' });
    await live.getByText('We use jira daily').waitFor();
    await live.getByText('Sounds good.').waitFor();
    await live.getByText('and then the').waitFor();
    // A line of another meeting is not shown.
    await host.emit('transcript_segment', { id: 99, note_id: id + 1, stream: 'mic', start_ms: 62_000, end_ms: 63_000, text: 'Elsewhere.' });
    // Warnings a long recording reaches: the end countdown, a failed save, the other side silent.
    // The start opened the Notepad strip (the default), which shows only the first of them; the
    // full page shows them all.
    await host.emit('notes_status', { ms: 65_000, save_failures: 1, them_silent: true, countdown: 30, limit_warning: 0 });
    const shown = () => live.locator('[data-warning]').evaluateAll((els) => els.map((e) => e.getAttribute('data-warning')));
    await expect.poll(shown).toEqual(['countdown']);
    await live.getByRole('button', { name: 'Open full app' }).click();
    await expect.poll(shown).toEqual(['countdown', 'save_failed', 'them_silent']);
    expect(await live.getByText('Elsewhere.').count()).toBe(0);
    await screenshot(main.page, 'live-view');

    // The sound server went and came back: the later notice takes the place of the earlier one.
    const lost = 'System audio stopped, so only your side of the call is being recorded.';
    const back = 'System audio is back, so both sides of the call are being recorded.';
    const notices = main.page.locator('[data-notice="notes-notice"]');
    await host.emit('notes-notice', lost);
    await expect.poll(() => notices.allTextContents()).toEqual([lost]);
    await host.emit('notes-notice', back);
    await expect.poll(() => notices.allTextContents()).toEqual([back]);

    // The banner on another page, and back.
    await main.page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: /To-dos/ }).click();
    const banner = main.page.getByTestId('recording-banner');
    await expect.poll(() => banner.textContent()).toContain('Recording 1:05 · Back to recording');
    await screenshot(main.page, 'recording-banner');
    await banner.click();
    await live.waitFor();

    await live.getByRole('tab', { name: 'My notes' }).click();
    await live.getByLabel('My notes').fill('budget first');
    await live.getByRole('button', { name: 'End' }).click();
    await main.page.getByRole('button', { name: 'Start meeting' }).waitFor();
    const names = (await host.calls()).map((c) => c.name);
    expect(names.lastIndexOf('save_note_thoughts')).toBeLessThan(names.lastIndexOf('stop_notes_recording'));
    // The note as the recorder kept it once finished: the typed notes, the length, the lines.
    type Kept = { status: string; thoughts: string; duration_s: number; segments: { text: string }[] };
    const read = async () => (await host.invoke<Kept>('get_note', { id }))[1];
    await expect.poll(async () => (await read()).status).not.toBe('recording');
    const note = await read();
    expect(note.thoughts).toBe('budget first');
    expect(note.duration_s).toBe(65);
    expect(note.segments.map((l) => l.text)).toEqual(['we use jira daily', 'Sounds good.']);
    expect(main.consoleErrors).toEqual([]);
  });

  it('undoes a half-failed start with one error and no too-short notice, gone once a start succeeds', async () => {
    await start(true, true);
    // Only a monitor is left as the default input: no microphone opens, the recorder starts.
    await host.pulse('set-default-source', 'micfeed.monitor');
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    await main.page.getByText('Could not start recording: No microphone found.').waitFor();
    // The recording that started was stopped at once; the recorder calls it too short. A notice
    // sent after that shows with every notice the page put up before it, so once it is there the
    // page has handled the too-short recording.
    await expect.poll(async () => (await host.received('main')).includes('note-too-short')).toBe(true);
    const later = 'System audio stopped, so only your side of the call is being recorded.';
    await host.emit('notes-notice', later);
    await main.page.locator('[data-notice="notes-notice"]').getByText(later).waitFor();
    expect(await main.page.getByText('Recording too short, not saved').count()).toBe(0);
    expect(await main.page.getByText(/Could not start recording/).count()).toBe(1);
    expect(await host.calls('stop_notes_recording')).toHaveLength(1);
    await main.page.getByRole('button', { name: 'Start meeting' }).waitFor();

    // With the microphone back, the next start succeeds and takes the error down.
    await host.pulse('set-default-source', 'fake_mic');
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    await main.page.getByTestId('live-view').waitFor();
    await expect.poll(() => main.page.getByText(/Could not start recording/).count()).toBe(0);
  });

  it('asks for what must come first instead of starting', async () => {
    // Signed out: the sign-in dialog with the meeting's reason, nothing started.
    await start(false);
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    await dialog().getByText('Notes, a summary and to-dos from every call.').waitFor();
    await dialog().getByRole('button', { name: 'Not now' }).click();
    expect((await host.calls()).map((c) => c.name)).not.toContain('start_notes_recording');
    await main.context.close();
    await host.stop();

    // Signed in, the first meeting's set-up not done: it is asked for, nothing started.
    await start(true, false, { voiceOnboardingCompleted: true, meetingSetupDone: false });
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-meeting-setup')).toBe('true');
    expect(await main.page.getByTestId('home').getAttribute('data-voice-intro')).toBe('false');
    const names = (await host.calls()).map((c) => c.name);
    expect(names).not.toContain('open_notes_mic');
    expect(names).not.toContain('start_notes_recording');
  });

  it('offers a dictionary word after a line edit and stores it', async () => {
    await start(true, true);
    await host.answer('edit_transcript_line', true, 'Jira');
    await host.answer('add_dictionary_word', true, null);
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    const live = main.page.getByTestId('live-view');
    await live.waitFor();
    const id = await liveId();
    const lineId = await host.segment({ note_id: id, stream: 'system', start_ms: 0, end_ms: 1_500, text: 'we use jira daily' });
    await live.getByText('We use jira daily').click();
    await live.getByLabel('Edit transcript line').fill('we use Jira daily');
    await live.getByLabel('Edit transcript line').press('Enter');
    const offer = main.page.locator('[data-notice="dictionary-proposal"]');
    await expect.poll(() => offer.textContent()).toContain('Spell "Jira" this way from now on?');
    await offer.getByRole('button', { name: 'Add to dictionary' }).click();
    await expect.poll(async () => (await host.calls('add_dictionary_word')).map((c) => c.args)).toEqual([{ word: 'Jira', noteId: id }]);
    expect((await host.calls('edit_transcript_line'))[0].args).toEqual({ id: lineId, text: 'we use Jira daily' });
  });
});
