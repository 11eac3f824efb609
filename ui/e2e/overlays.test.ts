// The call banner driven by the main window (its 10 s on the page clock, "Not today", "Don't ask
// for this app", held back while recording or dictating), the quick to-do box adding to the main
// window's To-dos, and the polish-changes pill and panel with their timers. The banner and the
// box go through the core's own show and hide commands, which destroy the window on hiding and
// build it again, with a new page, on the next show.
import { afterEach, describe, expect, it } from 'vitest';

import { type Follower, type Host, type WindowPage, asked, follow, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
const open: WindowPage[] = [];
const followers: Follower[] = [];
afterEach(async () => {
  for (const f of followers.splice(0)) await f.close();
  for (const w of open.splice(0)) await w.context.close();
  await host?.stop();
});

const USER = { userId: 'u1', email: 'ada@example.com', name: 'Ada' };
const SETTINGS = { cloudEnabled: true, voiceOnboardingCompleted: true, meetingSetupDone: true };

async function win(label: string, size?: { width: number; height: number }, extra?: { init?: string; clock?: boolean }) {
  const w = await openWindow(browser(), host, label, size, extra);
  open.push(w);
  return w;
}

function followed(label: string, size: { width: number; height: number }, extra?: Parameters<typeof follow>[4]) {
  const f = follow(browser(), host, label, size, extra);
  followers.push(f);
  return f;
}

const heardFrom = async (source: string, event: string) =>
  (await host.heard()).filter((h) => h.source === source && h.event === event).map((h) => h.payload);

describe('the call banner', () => {
  it('is offered by the main window, goes after 10 s, and remembers "Not today" and muted apps', async () => {
    host = await startHost({ settings: SETTINGS });
    await host.answer('get_auth_state', true, JSON.stringify({ authenticated: true, user: USER, emailAccount: true }));
    await host.watch('overlay-ready');
    const main = await win('main', undefined, { clock: true, init: 'window.__QUILL_ANALYTICS_TEST__ = { flags: { answers: true } };' });
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    // The flags load on the next frame, which the paused page clock holds back.
    await main.page.clock.runFor(50);
    await expect.poll(async () => (await host.calls('log_startup')).some((c) => c.args.step === 'analytics loaded')).toBe(true);
    // The banner's window as the core builds, destroys and builds it again, each build with a
    // page of its own.
    const banner = followed('callbanner', { width: 392, height: 200 });
    const first = await banner.page();
    await expect.poll(() => heardFrom('callbanner', 'overlay-ready')).toEqual(['callbanner']);
    expect(await first.page.getByTestId('call-banner').count()).toBe(0);

    const shows = async () => (await host.calls('show_call_banner')).map((c) => c.args);
    const hides = async () => (await host.calls('hide_call_banner')).length;
    // A call the main window holds back: it follows the call ended and then the new one, and
    // offers no banner for it (the page's own account, rendered with the decision), so nothing
    // more was asked to show.
    const offer = main.page.getByTestId('call-banner-offer');
    const heldBack = async (app: string, count: number) => {
      await host.emit('notes-call-ended');
      await expect.poll(() => offer.getAttribute('data-call')).toBe('');
      await host.emit('notes-call-detected', app);
      await expect.poll(() => offer.getAttribute('data-call')).toBe(app);
      expect(await offer.getAttribute('data-offered')).toBe('false');
      expect(await asked(main, 'show_call_banner')).toBe(count);
      expect((await shows()).length).toBe(count);
    };
    // The banner's page once it shows what the main window last asked the core to show.
    const shown = async () => {
      const { meetingApp } = (await shows()).at(-1)!;
      const { page } = await banner.page();
      await expect.poll(() => page.getByTestId('call-banner-title').textContent()).toBe(`${meetingApp} call started`);
      return page;
    };
    // Hidden is gone: the window and its page are destroyed.
    const goneAfter = async (n: number) => {
      await expect.poll(hides).toBe(n);
      await expect.poll(() => banner.gone()).toBe(true);
    };

    await host.emit('notes-call-detected', 'Zoom');
    await expect.poll(shows).toEqual([{ meetingApp: 'Zoom', keys: 'Ctrl+Shift+N', answers: true }]);
    let page = await shown();
    expect(await page.getByTestId('call-banner-keys').textContent()).toBe('Ctrl+Shift+N');
    await page.getByRole('button', { name: 'Live Answers' }).waitFor();
    await screenshot(page, 'call-banner');
    await page.getByTestId('call-banner-more').click();
    await page.getByRole('button', { name: "Don't ask for this app" }).waitFor();
    expect(await page.getByRole('button', { name: 'Live Answers' }).count()).toBe(0);
    await screenshot(page, 'call-banner-more');
    // A new payload closes the row again.
    await host.emit('call-banner', { app: 'Zoom', keys: 'Ctrl+Shift+N', answers: true }, 'callbanner');
    await page.getByRole('button', { name: 'Take notes' }).waitFor();

    // Left alone it is dismissed after 10 s, for this call only.
    await main.page.clock.runFor(9_900);
    expect(await hides()).toBe(0);
    await main.page.clock.runFor(200);
    await goneAfter(1);
    await host.emit('notes-call-detected', '');
    await expect.poll(async () => (await shows()).map((a) => a.meetingApp)).toEqual(['Zoom', 'Meeting app']);

    // Built again, the banner's page reports ready and shows what it is sent. "Not now" only
    // dismisses.
    page = await shown();
    expect(await heardFrom('callbanner', 'overlay-ready')).toEqual(['callbanner', 'callbanner']);
    await page.getByRole('button', { name: 'Not now' }).click();
    await goneAfter(2);

    // "Not today": no banner for any app for the rest of the day.
    await host.emit('notes-call-detected', 'Slack');
    await expect.poll(async () => (await shows()).length).toBe(3);
    page = await shown();
    await page.getByTestId('call-banner-more').click();
    await page.getByRole('button', { name: 'Not today' }).click();
    await goneAfter(3);
    await heldBack('Teams', 3);

    // The next day it asks again; "Don't ask for this app" stops it for that app only.
    await main.page.clock.setSystemTime(new Date('2026-03-03T09:00:00Z'));
    await host.emit('notes-call-ended');
    await host.emit('notes-call-detected', 'Teams');
    await expect.poll(async () => (await shows()).at(-1)?.meetingApp).toBe('Teams');
    expect((await shows()).length).toBe(4);
    page = await shown();
    await page.getByTestId('call-banner-more').click();
    await page.getByRole('button', { name: "Don't ask for this app" }).click();
    await goneAfter(4);
    await heldBack('Teams', 4);
    await host.emit('notes-call-detected', 'Zoom');
    await expect.poll(async () => (await shows()).length).toBe(5);

    // While dictating it waits; when dictation ends it shows for the same call.
    await host.emit('dictation-state', true);
    await goneAfter(5);
    await host.emit('dictation-state', false);
    await expect.poll(async () => (await shows()).length).toBe(6);

    // "Take notes" starts a meeting; a call noticed while it records gets no banner until it ends.
    for (const [command, value] of [
      ['open_notes_mic', null],
      ['start_notes_recording', 7],
      ['get_note', { id: 7, title: 'Standup', thoughts: '', cleanup_mode: null, segments: [] }],
      ['reopen_notes_mic', false],
      ['close_notes_mic', null],
      ['stop_notes_recording', null],
      ['save_note_thoughts', null],
      ['list_answers', []],
      ['set_stealth', null],
    ] as const)
      await host.answer(command, true, value);
    page = await shown();
    await page.getByRole('button', { name: 'Take notes' }).click();
    await expect.poll(async () => (await host.calls('start_notes_recording')).length).toBe(1);
    await goneAfter(6);
    await main.page.getByTestId('live-view').waitFor();
    await heldBack('Webex', 6);
    await main.page.getByRole('button', { name: 'End', exact: true }).click();
    await expect.poll(async () => (await shows()).at(-1)?.meetingApp).toBe('Webex');
    await shown();
    expect(banner.pages.flatMap((w) => w.consoleErrors)).toEqual([]);
  });

  it('never shows with call detection off', async () => {
    host = await startHost({ settings: { ...SETTINGS, autoDetectCalls: false } });
    await host.answer('show_call_banner', true, null);
    const main = await win('main');
    // The sidebar shows once the settings are read: from then on the page knows detection is off.
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    expect(await main.page.getByTestId('call-banner-offer').getAttribute('data-follows')).toBe('false');
    expect(await host.listens('main', 'notes-call-detected')).toBe(false);
    // Not listening, the page is sent no call at all.
    await host.post('/__test/emit', { event: 'notes-call-detected', payload: 'Zoom' });
    expect(await host.received('main')).not.toContain('notes-call-detected');
    expect(await asked(main, 'show_call_banner')).toBe(0);
    expect(await host.calls('show_call_banner')).toEqual([]);
  });
});

describe('the quick to-do box', () => {
  it('adds on Enter to the main window’s To-dos, hides on Esc and blur, waits out an input method and keeps the text after a failure', async () => {
    // The capture host has the real meeting store, so the to-do is stored and announced by the core.
    host = await startHost({ settings: SETTINGS, capture: true });
    await host.watch('overlay-ready');
    const main = await win('main');
    await main.page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'To-dos' }).click();
    const box = followed('quicktodo', { width: 520, height: 96 });
    await box.page();
    await expect.poll(() => heardFrom('quicktodo', 'overlay-ready')).toEqual(['quicktodo']);
    const adds = async () => (await host.calls('add_todo')).map((c) => c.args);
    const hides = async () => (await host.calls('hide_quick_todo')).length;
    // The quick to-do shortcut's command: the core builds the box when it isn't built, shows it
    // and opens it; the page of that build has its input focused and empty.
    let opened = 0;
    const openBox = async () => {
      const [ok, error] = await host.invoke('show_quick_todo');
      expect(ok, String(error)).toBe(true);
      const w = await box.page();
      const input = w.page.getByTestId('quick-todo-input');
      await expect.poll(() => w.page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('quick-todo-input');
      await expect.poll(() => input.inputValue()).toBe('');
      opened += 1;
      return { page: w.page, input };
    };
    // Hidden is gone: every opening but the first is a box built again, whose page reports ready.
    const goneAfter = async (n: number) => {
      await expect.poll(hides).toBe(n);
      await expect.poll(() => box.gone()).toBe(true);
    };

    // Monday 2 March on the page clock: "fri" is the 6th.
    let { page, input } = await openBox();
    await input.fill('Send the deck fri');
    await expect.poll(() => page.getByTestId('quick-todo-due').textContent()).toBe('Fri');
    await screenshot(page, 'quick-todo');
    await input.press('Enter');
    await expect.poll(adds).toEqual([{ text: 'Send the deck', due: '2026-03-06', noteId: null, atMs: null }]);
    await goneAfter(1);
    await main.page.getByText('Send the deck').waitFor();

    // A failed add keeps the box and the text; Enter again succeeds.
    await host.answer('add_todo', false, 'database is locked');
    ({ page, input } = await openBox());
    await input.fill('Call Ana');
    await input.press('Enter');
    await expect.poll(() => page.getByTestId('quick-todo-help').textContent()).toBe('Could not add the to-do: database is locked');
    expect(await input.inputValue()).toBe('Call Ana');
    expect(await hides()).toBe(1);
    expect(await box.gone()).toBe(false);
    await screenshot(page, 'quick-todo-failed');
    await host.answer('add_todo', null);
    await input.press('Enter');
    await goneAfter(2);
    await main.page.getByText('Call Ana').waitFor();
    // The next opening starts clean, error included.
    ({ page, input } = await openBox());
    expect(await page.getByTestId('quick-todo-help').textContent()).toContain('Enter adds it to Mine');

    // Enter while an input method composes does nothing; Enter after it adds.
    await input.fill('会議の準備');
    const sent = await asked(await box.page(), 'add_todo');
    await input.dispatchEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 229, isComposing: true, bubbles: true });
    expect(await asked(await box.page(), 'add_todo')).toBe(sent);
    await input.press('Enter');
    await expect.poll(async () => (await adds()).at(-1)?.text).toBe('会議の準備');
    expect((await adds()).length).toBe(4);
    await goneAfter(3);

    // Enter on blanks, Esc, and losing the focus hide it without adding.
    ({ page, input } = await openBox());
    await input.fill('   ');
    await input.press('Enter');
    await goneAfter(4);
    ({ page, input } = await openBox());
    await input.fill('Never mind');
    await input.press('Escape');
    await goneAfter(5);
    ({ page, input } = await openBox());
    await input.fill('Clicked away');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await goneAfter(6);
    await openBox();
    expect((await adds()).length).toBe(4);
    // The first box was there before it was opened; each later opening built the box again.
    expect(box.pages.length).toBe(opened);
    // The last page's ready may still be on its way to the host when its input is focused.
    await expect.poll(async () => (await heardFrom('quicktodo', 'overlay-ready')).length).toBe(opened);
    expect(box.pages.flatMap((w) => w.consoleErrors)).toEqual([]);
  });

  it('keeps what is typed into a box built again before its view is up or its opening has come', async () => {
    host = await startHost({ settings: SETTINGS, capture: true });
    await host.watch('overlay-ready');
    // Each page of the box may be held back at one point until the test has typed: its view's
    // code (the view library's root), or its "overlay-ready", which the core's opening waits for.
    let hold: 'view' | 'ready' | null = 'ready';
    let release = () => {};
    const box = followed('quicktodo', { width: 520, height: 96 }, {
      beforeLoad: async (page) => {
        const held = hold;
        hold = null;
        const typed = new Promise<void>((r) => (release = r));
        await page.route(
          (url) => (held === 'view' ? /\/assets\/reactRoot-/.test(url.pathname) : decodeURIComponent(url.pathname) === '/ipc/plugin:event|emit'),
          async (route) => {
            if (held === 'view' || route.request().postData()?.includes('overlay-ready')) await typed;
            await route.continue();
          },
        );
      },
    });
    const show = async () => {
      const [ok, error] = await host.invoke('show_quick_todo');
      expect(ok, String(error)).toBe(true);
      return (await box.page()).page;
    };

    // Typed once the input is there, before the opening came.
    let page = await show();
    const input = () => page.getByTestId('quick-todo-input');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('quick-todo-input');
    await page.keyboard.type('Water');
    release();
    await expect.poll(async () => (await host.received('quicktodo')).includes('quick-todo-open')).toBe(true);
    await page.keyboard.type(' the plants');
    await expect.poll(() => input().inputValue()).toBe('Water the plants');
    await input().press('Escape');
    await expect.poll(() => box.gone()).toBe(true);

    // Typed, with Enter, before the view was up: the box comes up with it and adds it.
    hold = 'view';
    page = await show();
    await page.keyboard.type('Call Anna');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Enter');
    expect(await input().count()).toBe(0);
    release();
    await expect.poll(async () => (await host.calls('add_todo')).map((c) => c.args.text)).toEqual(['Call Ann']);
    await expect.poll(() => box.gone()).toBe(true);
    expect(box.pages.flatMap((w) => w.consoleErrors)).toEqual([]);
  });
});

describe('the polish changes', () => {
  it('shows a pill and a panel, closes a card without changes, toggles the thumbs and runs its timers', async () => {
    host = await startHost();
    await host.watch('overlay-ready', 'polish-changes-action');
    const w = await win('polishchanges', { width: 408, height: 420 }, { clock: true });
    const page = w.page;
    await expect.poll(() => heardFrom('polishchanges', 'overlay-ready')).toEqual(['polishchanges']);
    const actions = () => heardFrom('polishchanges', 'polish-changes-action');
    let seen = 0;
    // The actions emitted since the last look.
    const next = async (n: number) => {
      await expect.poll(async () => (await actions()).length).toBe(seen + n);
      const all = await actions();
      const fresh = all.slice(seen);
      seen = all.length;
      return fresh;
    };
    const card = { heard: 'hello world', polished: 'Hello world.', id: 7 };
    const pill = page.getByTestId('polish-pill');
    const panel = page.getByTestId('polish-panel');

    // Nothing changed: the layer is told to close and nothing shows.
    await host.emit('polish-changes', { heard: 'Same words.', polished: 'Same words.', id: 3 }, 'polishchanges');
    expect(await next(1)).toEqual([{ kind: 'close' }]);
    expect(await pill.count()).toBe(0);

    // The pill goes after 6 s.
    await host.emit('polish-changes', card, 'polishchanges');
    await pill.waitFor();
    await screenshot(page, 'polish-pill');
    await page.clock.runFor(5_900);
    expect(await pill.count()).toBe(1);
    await page.clock.runFor(200);
    expect(await next(1)).toEqual([{ kind: 'close' }]);
    expect(await pill.count()).toBe(0);

    // The panel: the diff, the count, the thumbs.
    await host.emit('polish-changes', card, 'polishchanges');
    await pill.click();
    expect(await next(1)).toEqual([{ kind: 'size', panel: true }]);
    await panel.waitFor();
    expect(await page.getByTestId('polish-count').textContent()).toBe('2 changes');
    const segs = await page.locator('[data-testid=polish-text] [data-kind]').evaluateAll((s) => s.map((e) => [e.getAttribute('data-kind'), e.textContent]));
    expect(segs).toEqual([['removed', 'hello'], ['added', 'Hello'], ['same', 'world'], ['added', '.']]);
    expect(await page.getByTestId('polish-text').textContent()).toBe('hello Hello world.');
    await screenshot(page, 'polish-panel');
    const good = page.getByRole('button', { name: 'Good polish' });
    // Each click's call is waited for before the next: the test host can take two calls in either order.
    await good.click();
    expect(await next(1)).toEqual([{ kind: 'rate', id: 7, rating: 1 }]);
    await good.click();
    expect(await next(1)).toEqual([{ kind: 'rate', id: 7, rating: null }]);
    expect(await good.getAttribute('aria-pressed')).toBe('false');

    // Copy flashes for 2 s.
    await page.getByTestId('polish-copy').click();
    expect(await next(1)).toEqual([{ kind: 'copy', text: 'Hello world.' }]);
    await expect.poll(() => page.getByTestId('polish-copy').textContent()).toBe('Copied');
    await page.clock.runFor(2_100);
    await expect.poll(() => page.getByTestId('polish-copy').textContent()).toBe('Copy');

    // A retry's answer with the same texts reopens as a panel and keeps the rating.
    await page.getByRole('button', { name: 'Bad polish' }).click();
    expect(await next(1)).toEqual([{ kind: 'rate', id: 7, rating: -1 }]);
    await page.getByTestId('polish-retry').click();
    expect(await next(1)).toEqual([{ kind: 'retry' }]);
    expect(await page.getByTestId('polish-retry').isDisabled()).toBe(true);
    await host.emit('polish-changes', card, 'polishchanges');
    await expect.poll(() => page.getByTestId('polish-retry').isDisabled()).toBe(false);
    expect(await page.getByRole('button', { name: 'Bad polish' }).getAttribute('aria-pressed')).toBe('true');

    // The open panel goes after 60 s without a change.
    await page.clock.runFor(59_900);
    expect(await panel.count()).toBe(1);
    await page.clock.runFor(200);
    expect(await next(1)).toEqual([{ kind: 'close' }]);
    expect(await panel.count()).toBe(0);

    // The same card while a panel is open (no retry): a pill again, without its rating.
    await host.emit('polish-changes', card, 'polishchanges');
    await pill.click();
    expect(await next(1)).toEqual([{ kind: 'size', panel: true }]);
    await page.getByRole('button', { name: 'Good polish' }).click();
    expect(await next(1)).toEqual([{ kind: 'rate', id: 7, rating: 1 }]);
    await host.emit('polish-changes', card, 'polishchanges');
    expect(await next(1)).toEqual([{ kind: 'size', panel: false }]);
    await pill.click();
    expect(await next(1)).toEqual([{ kind: 'size', panel: true }]);
    expect(await page.getByRole('button', { name: 'Good polish' }).getAttribute('aria-pressed')).toBe('false');

    // Esc, Undo and Configure each close it.
    await page.keyboard.press('Escape');
    expect(await next(1)).toEqual([{ kind: 'close' }]);
    for (const [button, kind] of [
      ['Undo', 'undo'],
      ['Configure Polish', 'configure'],
    ]) {
      await host.emit('polish-changes', card, 'polishchanges');
      await pill.click();
      expect(await next(1)).toEqual([{ kind: 'size', panel: true }]);
      await page.getByRole('button', { name: button }).click();
      expect(await next(1)).toEqual([{ kind }]);
      expect(await panel.count()).toBe(0);
    }

    // A retry that comes back without changes closes the panel; the next card is a pill again.
    await host.emit('polish-changes', card, 'polishchanges');
    await pill.click();
    expect(await next(1)).toEqual([{ kind: 'size', panel: true }]);
    await page.getByTestId('polish-retry').click();
    expect(await next(1)).toEqual([{ kind: 'retry' }]);
    await host.emit('polish-changes', { heard: 'hello world', polished: 'hello world', id: 7 }, 'polishchanges');
    expect(await next(1)).toEqual([{ kind: 'close' }]);
    await expect.poll(() => panel.count()).toBe(0);
    await host.emit('polish-changes', card, 'polishchanges');
    await pill.waitFor();

    // A dictation that was not kept can't be rated.
    await host.emit('polish-changes', { ...card, id: null }, 'polishchanges');
    await pill.click();
    await panel.waitFor();
    expect(await page.getByRole('button', { name: 'Good polish' }).count()).toBe(0);
    expect(w.consoleErrors).toEqual([]);
  });
});
