// The main window's frame through the real core: start and its notices, the events the whole
// window answers, sidebar and pages, keys, app shortcuts, ways back and capture protection.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, openWindow, screenshot, startHost, until, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

async function start(settings?: Record<string, unknown>) {
  host = await startHost({ settings });
  main = await openWindow(browser(), host, 'main');
  // The sidebar shows once the settings are loaded.
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

const store = () => host.get<Record<string, unknown>>('/__test/store');

// No blank window: a render error shows a notice with Reload in place of the page, and the
// error reaches the core's log.
describe('a render error', () => {
  it('shows the notice, logs the error at the core, and Reload brings the page back', async () => {
    host = await startHost({ settings: { voiceOnboardingCompleted: true } });
    // A reply of the wrong shape: a meeting whose title is no text can't be drawn.
    const started = FIXED_TIME.getTime() - 3_600_000;
    await host.answer('list_notes', true, { notes: [{ id: 7, title: { text: 'Budget review' }, status: 'done', started_at: started, duration_s: 60 }], next: null });
    main = await openWindow(browser(), host, 'main');
    const notice = main.page.getByTestId('render-error');
    await notice.getByText('Something went wrong on this page.').waitFor();
    await screenshot(main.page, 'render-error');
    expect(await main.page.getByRole('navigation', { name: 'Sidebar' }).count()).toBe(0);

    await expect.poll(async () => (await host.calls('log_render_error')).length).toBe(1);
    const [call] = await host.calls('log_render_error');
    expect(call.window).toBe('main');
    const { message, stack } = call.args as { message: string; stack: string };
    // React's production build names its error by number: #31, an object as a child.
    expect(message).toMatch(/^Error: Minified React error #31;/);
    // Component names only: no addresses, no text of the page.
    expect(stack).toMatch(/^[\w$.<>-]+( < [\w$.<>-]+)+$/);
    expect(message + stack).not.toContain('Budget review');
    await expect
      .poll(async () => (await host.get<string>('/__test/log')).includes('interface: render error in main: Error: Minified React error #31;'))
      .toBe(true);

    await host.answer('list_notes', true, { notes: [], next: null });
    await notice.getByRole('button', { name: 'Reload' }).click();
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await main.page.getByRole('button', { name: 'Start meeting' }).waitFor();
    expect(await main.page.getByTestId('render-error').count()).toBe(0);
    expect((await host.calls('log_render_error')).length).toBe(1);
  });
});

describe('start', () => {
  it('paints its loading screen before the view library is in', async () => {
    host = await startHost();
    // The view library's root waits for the core's locale tag: held, nothing of it can draw.
    await host.answer('system_locale', true, 'en-GB', true);
    main = await openWindow(browser(), host, 'main');
    await main.page.getByTestId('loading').waitFor();
    await expect.poll(async () => (await host.get<string>('/__test/log')).includes('perf: launch_ui first_paint')).toBe(true);
    expect(await host.post('/__test/release', { command: 'system_locale' })).toEqual({ released: 1 });
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    expect(main.consoleErrors).toEqual([]);
  });

  it('shows the loading screen until the sign-in state is known, then home', async () => {
    host = await startHost();
    await host.answer('get_auth_state', true, JSON.stringify({ authenticated: false }), true);
    main = await openWindow(browser(), host, 'main');
    await main.page.getByTestId('loading').waitFor();
    await screenshot(main.page, 'loading');
    // The page's call can reach the host after the loading screen shows: release it once it is there.
    await expect.poll(async () => (await host.calls('get_auth_state')).length).toBe(1);
    expect(await host.post('/__test/release', { command: 'get_auth_state' })).toEqual({ released: 1 });
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await expect.poll(async () => (await host.get<string>('/__test/log')).includes('perf: launch_ui home_mounted')).toBe(true);
    await screenshot(main.page, 'home');
    expect(main.consoleErrors).toEqual([]);
  });

  it('counts a failed sign-in state as signed out', async () => {
    await start();
    await main.page.getByRole('button', { name: 'Sign in to dictate' }).waitFor();
  });

  it('names the stores left in memory and the refused voice keys', async () => {
    host = await startHost();
    await host.answer('stores_in_memory', true, [
      { name: 'knowledge', file: '/data/knowledge.db', newer: false },
      { name: 'notes', file: '/data/notes.db', newer: true },
    ]);
    await host.answer('voice_shortcuts_refused', true, ['Control+Shift+Space', 'Alt+1']);
    main = await openWindow(browser(), host, 'main');
    const stores = main.page.locator('[data-notice="stores-in-memory"]');
    await expect.poll(() => stores.textContent()).toContain(
      "Your saved meetings were made by a newer Quill, and this one can't open them. Anything new won't be kept after you quit, and meetings can't be recorded. Update Quill to use them again. Quill couldn't open your saved documents. Anything new won't be kept after you quit. Quit and reopen Quill to try again.",
    );
    const keys = main.page.locator('[data-notice="voice-keys-refused"]');
    await expect.poll(() => keys.textContent()).toContain(
      "Ctrl+Shift+Space and Alt+1 couldn't be used for Quill: another app or the desktop has it. Pick another in Settings › Shortcuts.",
    );
    await keys.getByRole('button', { name: 'Open Settings' }).click();
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-settings')).toBe('Shortcuts');
  });
});

describe('events of the whole window', () => {
  it('answers the core and the tray', async () => {
    // Past the first run's set-up: a wizard that is due ends a tour at once.
    await start({ voiceOnboardingCompleted: true });
    await host.emit('quit-saving');
    await main.page.getByText('Saving your notes before Quill quits…').waitFor();
    await host.emit('signed-out');
    await main.page.locator('[data-notice="signed-out"]').getByRole('button', { name: 'Sign in' }).click();
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-sign-in')).toBe('account');
    await host.emit('dictation-no-sound', 'Your microphone gave no sound.');
    await main.page.getByText('Your microphone gave no sound.').waitFor();
    await host.emit('dictation-part-lost');
    await main.page.getByText("Part of that didn't come through.").waitFor();
    await host.emit('take-tour');
    await main.page.getByTestId('tour-card').getByText('1 of 10').waitFor();
    expect(await main.page.getByTestId('home').getAttribute('data-tour-running')).toBe('true');
    await main.page.keyboard.press('Escape');
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-tour-running')).toBe('false');
    await host.emit('tray-action', 'settings-polish');
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-settings')).toBe('Dictation');
    await host.emit('tray-mic', 'USB Mic');
    await expect.poll(async () => (await store()).microphone).toBe('USB Mic');
    await host.emit('polish-selection-done');
    await expect.poll(async () => (await store()).polishSelectionUsed).toBe(true);
    // The first kept dictation: the notice shows while the window has the focus.
    await host.emit('dictation-history-first');
    await main.page.getByText('Dictations are kept for 14 days. Change in Settings.').waitFor();
    await expect.poll(async () => (await store()).historyNoticePending).toBe(false);
  });

  it('keeps a setting changed elsewhere while the window was reading them', async () => {
    host = await startHost({ settings: { voiceOnboardingCompleted: true } });
    // The window reads the file, then asks the core about Cloud: held, so another window
    // changes a setting after the read and before the record stands.
    await host.answer('get_cloud_enabled', true, true, true);
    main = await openWindow(browser(), host, 'main');
    await until(async () => (await host.calls('get_cloud_enabled')).length > 0, 'the window to ask about Cloud');
    const [, rid] = await host.invoke<number>('plugin:store|load', { path: 'settings.json', options: {} });
    expect((await host.invoke('plugin:store|set', { rid, key: 'sidebarCollapsed', value: true }))[0]).toBe(true);
    await host.post('/__test/release', { command: 'get_cloud_enabled' });
    const nav = main.page.getByRole('navigation', { name: 'Sidebar' });
    await expect.poll(() => nav.getAttribute('data-collapsed')).toBe('true');
  });

  it('follows the core’s own write of the Cloud switch', async () => {
    await start();
    expect(await main.page.getByText('Cloud disabled').count()).toBe(0);
    await host.emit('cloud-changed', { enabled: false });
    await main.page.getByRole('button', { name: 'Cloud disabled' }).waitFor();
  });
});

describe('sidebar, pages and keys', () => {
  it('switches pages and collapses with Ctrl+\\', async () => {
    // Past the first run's set-up, which otherwise fills the content area.
    await start({ voiceOnboardingCompleted: true });
    await main.page.getByRole('button', { name: 'To-dos' }).click();
    await main.page.locator('[data-page="todos"]').waitFor();
    await main.page.getByRole('button', { name: 'Dictionary & snippets' }).click();
    await main.page.locator('[data-page="dictionary"]').waitFor();
    await main.page.keyboard.press('Control+\\');
    const nav = main.page.getByRole('navigation', { name: 'Sidebar' });
    await expect.poll(() => nav.getAttribute('data-collapsed')).toBe('true');
    expect((await nav.boundingBox())?.width).toBe(64);
    await screenshot(main.page, 'collapsed-sidebar');
    await expect.poll(async () => (await store()).sidebarCollapsed).toBe(true);
    await main.page.keyboard.press('Control+k');
    await expect.poll(() => main.page.getByTestId('home').getAttribute('data-search-open')).toBe('true');
  });

  it('quits from the sidebar and with Ctrl+Q, through the core', async () => {
    await start({ voiceOnboardingCompleted: true });
    // Held here: the host would otherwise end, as the program does.
    await host.answer('quit_app', true, null);
    const quit = main.page.getByRole('button', { name: 'Quit Quill' });
    await screenshot(main.page, 'sidebar-quit');
    await quit.click();
    await expect.poll(async () => (await host.calls('quit_app')).length).toBe(1);
    await main.page.keyboard.press('Control+q');
    await expect.poll(async () => (await host.calls('quit_app')).length).toBe(2);
    // Ctrl+Shift+Q is no quit.
    await main.page.keyboard.press('Control+Shift+Q');
    expect((await host.calls('quit_app')).map((c) => c.window)).toEqual(['main', 'main']);
    // Collapsed, the entry keeps its name and says its key.
    await main.page.keyboard.press('Control+\\');
    await expect.poll(() => quit.getAttribute('title')).toBe('Quit Quill (Ctrl+Q)');
  });
});

describe('app shortcuts', () => {
  it('registers through one queue, reports a refusal and acts on presses', async () => {
    await start({ shortcuts: { quickTodo: 'Hyper+Y' } });
    const notice = main.page.locator('[data-notice="app-keys-refused"]');
    await expect.poll(() => notice.textContent()).toContain("Hyper+Y couldn't be used for Quill");
    const refused = await until(async () => (await host.calls('log_shortcut_refused'))[0], 'the refusal');
    expect(refused.args).toEqual({ action: 'quickTodo', key: 'Hyper+Y', error: 'unknown modifier Hyper in Hyper+Y' });
    const registered = await host.get<{ registered: boolean }>('/__test/shortcut?key=CommandOrControl%2BShift%2BX');
    expect(registered.registered).toBe(true);

    await host.post('/__test/shortcut', { shortcut: 'CommandOrControl+Shift+X', state: 'press' });
    await expect.poll(async () => (await host.get<Record<string, { visible: boolean }>>('/__test/windows')).main.visible).toBe(false);
    await host.post('/__test/shortcut', { shortcut: 'CommandOrControl+Shift+X', state: 'release' });
    await host.post('/__test/shortcut', { shortcut: 'CommandOrControl+Shift+X', state: 'press' });
    await expect.poll(async () => (await host.get<Record<string, { visible: boolean }>>('/__test/windows')).main.visible).toBe(true);
  });
});

// The shortcuts keep acting after every way a meeting or a quick note ends: each press reads the
// recording as it is then, not as it was when the shortcuts were last registered.
describe('app shortcuts around recordings', () => {
  const START = 'CommandOrControl+Shift+N';
  const NOTE = 'CommandOrControl+Shift+J';
  const registered = async (key: string) =>
    (await host.get<{ registered: boolean }>(`/__test/shortcut?key=${encodeURIComponent(key)}`)).registered;
  const press = async (key: string) => {
    await expect.poll(() => registered(key), { message: `${key} registered` }).toBe(true);
    await host.post('/__test/shortcut', { shortcut: key, state: 'press' });
    await host.post('/__test/shortcut', { shortcut: key, state: 'release' });
  };
  const home = () => main.page.getByTestId('home');
  const live = () => main.page.getByTestId('live-view');
  // A new set takes every key away before it registers its own, the start key first and the mute
  // key (only while recording) last: the mute key as wanted with the start key held means the
  // set is in place, so a press can't fall between two registrations.
  const shortcutsFor = (recording: boolean, after: string) =>
    expect
      .poll(async () => (await registered('CommandOrControl+Shift+M')) === recording && (await registered(START)), {
        message: `the shortcuts ${recording ? 'of a recording' : 'without one'} after ${after}`,
      })
      .toBe(true);
  const idle = async (after: string) => {
    await expect.poll(() => live().count(), { message: `the live view to close after ${after}` }).toBe(0);
    await expect
      .poll(() => main.page.getByRole('button', { name: 'Start meeting' }).isEnabled(), { message: `Start meeting after ${after}` })
      .toBe(true);
    await shortcutsFor(false, after);
  };
  // The press is taken once the page asks the core to record; the live view, a piece of its own,
  // shows after that.
  const startByShortcut = async (after: string) => {
    const starts = (await host.calls('start_notes_recording')).length;
    await press(START);
    await expect
      .poll(async () => (await host.calls('start_notes_recording')).length, { message: `the start shortcut started nothing after ${after}` })
      .toBe(starts + 1);
    await live().waitFor().catch(() => {
      throw new Error(`no live view for the recording the start shortcut started after ${after}`);
    });
    await shortcutsFor(true, 'the start');
  };

  it('start and stop meetings and quick notes after every way one ends', async () => {
    host = await startHost({
      capture: true,
      settings: { voiceOnboardingCompleted: true, meetingSetupDone: true, openNotepadOnRecord: false },
    });
    await host.answer(
      'get_auth_state',
      true,
      JSON.stringify({ authenticated: true, user: { userId: 'u1', email: 'ada@example.com', name: 'Ada' }, emailAccount: true }),
    );
    main = await openWindow(browser(), host, 'main');
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    // A press reads the voice state as it is then: before the first one has come (Start meeting
    // is greyed until voice is ready) it would only say why voice can't come.
    await idle('the window opened');

    // End (the real program's flow ends three in a row).
    await startByShortcut('the start');
    await live().getByRole('button', { name: 'End' }).click();
    await idle('End');
    // The start shortcut stops a recording.
    await startByShortcut('End');
    await press(START);
    await idle('the start shortcut');
    // The tray's and the voice bar's Stop; their Start starts a meeting as the shortcut does.
    await startByShortcut('the start shortcut');
    await host.emit('tray-action', 'stop');
    await idle("the tray's Stop");
    await host.emit('voice-bar-action', 'start');
    await live().waitFor();
    await shortcutsFor(true, "the voice bar's Start");
    await host.emit('voice-bar-action', 'stop');
    await idle("the voice bar's Stop");
    await host.emit('tray-action', 'start');
    await live().waitFor();
    await shortcutsFor(true, "the tray's Start");
    await press(START);
    await idle('the start shortcut');
    // The recorder stops on its own: no one spoke for three minutes, then the countdown ran out.
    await startByShortcut('the start shortcut');
    await host.clock(181_000);
    await live().getByText(/No one has spoken for a while/).waitFor();
    await host.clock(16_000);
    await idle('the automatic stop');
    // A start that fails: no microphone.
    await host.pulse('set-default-source', 'micfeed.monitor');
    await press(START);
    await main.page.getByText('Could not start recording: No microphone found.').waitFor();
    await shortcutsFor(false, 'a failed start');
    await host.pulse('set-default-source', 'fake_mic');
    await startByShortcut('a failed start');
    await press(START);
    await idle('the start shortcut');

    // A quick note by its shortcut, ended by it; the start shortcut does nothing meanwhile.
    const memo = (on: boolean, after: string) =>
      expect.poll(() => home().getAttribute('data-quick-note'), { message: `the quick note ${on ? 'on' : 'off'} after ${after}` }).toBe(String(on));
    const starts = async () => (await host.calls('start_notes_recording')).length;
    const startsBefore = await starts();
    await press(NOTE);
    await memo(true, 'its shortcut');
    await press(START);
    await press(NOTE);
    await memo(false, 'its shortcut again');
    expect(await starts()).toBe(startsBefore);
    // One thrown away with Esc (the recorder's own key while a quick note runs).
    await press(NOTE);
    await memo(true, 'a stopped quick note');
    await press('Escape');
    await memo(false, 'Esc');
    await expect.poll(() => registered('Escape')).toBe(false);
    await press(NOTE);
    await memo(true, 'a discarded quick note');
    await press(NOTE);
    await memo(false, 'its shortcut');
    await startByShortcut('the quick notes');
    await live().getByRole('button', { name: 'End' }).click();
    await idle('End');

    const toggles = (await host.calls('toggle_quick_note')).map((c) => c.args);
    expect(toggles).toHaveLength(5);
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('ways back and capture protection', () => {
  it('keeps the tray when nothing else would reopen the window', async () => {
    await start({ showInDock: false, showBarAlways: false, shortcuts: { toggleWindow: 'Hyper+X' } });
    await host.emit('tray-hidden');
    await until(async () => (await host.calls('set_tray_visible'))[0], 'set_tray_visible');
    expect((await host.calls('set_tray_visible'))[0].args).toEqual({ visible: true });
    expect((await store()).hideTrayIcon).toBe(false);
  });

  it('lets the tray go while another way is left', async () => {
    await start();
    await host.emit('tray-hidden');
    await expect.poll(async () => (await store()).hideTrayIcon).toBe(true);
    expect(await host.calls('set_tray_visible')).toEqual([]);
  });

  it('keeps capture protection with dictation', async () => {
    await start();
    const stealth = async () => (await host.calls('set_stealth')).map((c) => c.args.on);
    await expect.poll(stealth).toEqual([false]);
    await host.emit('dictation-state', true);
    await expect.poll(stealth).toEqual([false, true]);
    await host.emit('dictation-state', false);
    await expect.poll(stealth).toEqual([false, true, false]);
  });
});
