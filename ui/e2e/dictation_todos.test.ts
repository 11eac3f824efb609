// The voice bar through its states on the page clock, the shortcut sheet (recording, a conflict,
// a voice shortcut the core refuses, Ctrl+Q recorded rather than quitting, the answer keys
// behind their flag) and the To-dos page (adding with a due phrase, tabs and buckets, a bulk
// change undone, dragging, the owner).
import { afterEach, describe, expect, it } from 'vitest';

import { type Host, type WindowPage, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
const open: WindowPage[] = [];
afterEach(async () => {
  for (const w of open.splice(0)) await w.context.close();
  await host?.stop();
});

describe('the voice bar', () => {
  it('follows the states it is sent, with the page clock', async () => {
    host = await startHost();
    await host.watch('voice-bar-unpasted-close', 'voice-bar-dictate', 'voice-bar-idle', 'voice-bar-ready');
    await host.answer('copy_unpasted', true, true);
    const bar = await openWindow(browser(), host, 'voicebar', { width: 460, height: 150 }, { clock: true });
    open.push(bar);
    const page = bar.page;
    const heard = async (event: string) => (await host.heard()).filter((h) => h.event === event && h.source === 'voicebar').length;
    await expect.poll(() => heard('voice-bar-ready')).toBe(1);

    await host.emit('voice-bar', 'hands-free', 'voicebar');
    for (const level of [0.01, 1]) await host.emit('voice-level', level, 'voicebar');
    await page.getByTestId('voice-bar-meter').waitFor();
    const heights = await page.locator('[data-testid=voice-bar-meter] span').evaluateAll((s) => s.map((e) => e.getAttribute('data-height')));
    expect(heights.slice(-3)).toEqual(['2.25', '3.75', '15']);
    await screenshot(page, 'voice-bar-dictating');
    await page.getByTestId('voice-bar-done').click();
    await expect.poll(() => heard('voice-bar-dictate')).toBe(1);

    await host.emit('notes_status', { ms: 61_000, paused: false, mic_muted: false, catching_up: false, countdown: null, limit_warning: null, undo: true, extend: true }, 'voicebar');
    await host.emit('voice-bar', 'recording', 'voicebar');
    await expect.poll(() => page.getByTestId('voice-bar-text').textContent()).toBe('1:01  Stop');
    await screenshot(page, 'voice-bar-recording');

    // The polish hint goes after 6 s.
    await host.emit('voice-bar', 'idle', 'voicebar');
    await expect.poll(() => heard('voice-bar-idle')).toBe(1);
    await host.emit('voice-bar-polish-hint', 'Select text, press Ctrl+Alt+H to polish', 'voicebar');
    await page.getByTestId('voice-bar-hint').waitFor();
    await page.clock.runFor(5_900);
    expect(await page.getByTestId('voice-bar-hint').count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => page.getByTestId('voice-bar-hint').count()).toBe(0);

    // The unpasted card: copied, then closed 1.5 s later even with the pointer on it.
    await host.emit('voice-bar-unpasted', 'the words that got away', 'voicebar');
    await host.emit('voice-bar', 'unpasted', 'voicebar');
    await expect.poll(() => page.getByTestId('voice-bar-card-text').textContent()).toBe('the words that got away');
    await screenshot(page, 'voice-bar-unpasted');
    await page.getByTestId('voice-bar-copy').click();
    await expect.poll(() => page.getByTestId('voice-bar-copy').textContent()).toBe('Copied');
    expect(await page.getByTestId('voice-bar-card-text').count()).toBe(0);
    await page.getByTestId('voice-bar-card').hover();
    await page.clock.runFor(1_400);
    expect(await heard('voice-bar-unpasted-close')).toBe(0);
    await page.clock.runFor(200);
    await expect.poll(() => heard('voice-bar-unpasted-close')).toBe(1);
    expect((await host.calls('copy_unpasted')).map((c) => c.window)).toEqual(['voicebar']);
    expect(bar.consoleErrors).toEqual([]);
  });
});

describe('the shortcut sheet', () => {
  it('records, refuses a conflict, keeps a refused voice key and shows the answer keys by flag', async () => {
    host = await startHost();
    await host.answer('voice_shortcuts_refused', true, ['Alt+1']);
    await host.answer('pause_voice_shortcuts', true, null);
    await host.answer('set_voice_shortcuts', false, "Alt+2 couldn't be used. Another app may have it. (taken)");
    const main = await openWindow(browser(), host, 'main', undefined, { init: 'window.__QUILL_ANALYTICS_TEST__ = { flags: {} };' });
    open.push(main);
    const page = main.page;
    await page.locator('[data-notice="voice-keys-refused"]').getByRole('button', { name: 'Open Settings' }).click();
    const sheet = page.getByTestId('shortcut-sheet');
    await sheet.waitFor();
    expect(await sheet.getByText('Previous answer').count()).toBe(0);

    await page.getByTestId('record-quickNote').click();
    await expect.poll(() => page.getByTestId('record-quickNote').textContent()).toBe('Press keys...');
    await page.keyboard.press('Shift+A'); // ignored: no Control, Alt or Super
    await page.keyboard.press('Control+Shift+K');
    const store = () => host.get<Record<string, Record<string, string>>>('/__test/store');
    await expect.poll(async () => (await store()).shortcuts?.quickNote).toBe('CommandOrControl+Shift+K');
    await expect.poll(() => page.getByTestId('record-quickNote').textContent()).toBe('CtrlShiftK');
    const pauses = (await host.calls('pause_voice_shortcuts')).map((c) => c.args.paused);
    expect(pauses).toEqual([true, false]);

    await page.getByTestId('record-quickTodo').click();
    await page.keyboard.press('Control+Shift+N');
    await expect.poll(() => page.getByTestId('shortcut-conflict').textContent()).toBe('Conflicts with Start meeting');
    await screenshot(page, 'shortcut-sheet');
    await expect.poll(() => page.getByTestId('record-quickTodo').textContent(), { timeout: 5_000 }).toBe('CtrlShiftY');

    await page.getByTestId('record-polish').click();
    await page.keyboard.press('Alt+2');
    await page.getByText("Alt+2 couldn't be used. Another app may have it. (taken)").waitFor();
    expect((await store()).voiceShortcuts?.polish ?? 'Alt+1').toBe('Alt+1');
    expect((await host.calls('set_voice_shortcuts'))[0].args.bindings).toMatchObject({ polish: 'Alt+2' });
    await expect.poll(() => page.getByTestId('record-polish').textContent()).toBe('Alt1');

    // Ctrl+Q while a row records neither quits nor records: the window's own key is refused,
    // saying why, and the row records on; the next combination is taken. Then Ctrl+Q quits.
    await host.answer('quit_app', true, null);
    await page.getByTestId('record-toggleWindow').click();
    await expect.poll(() => page.getByTestId('record-toggleWindow').textContent()).toBe('Press keys...');
    await page.keyboard.press('Control+q');
    const refusal = page.getByTestId('shortcut-toggleWindow').getByRole('alert');
    await expect
      .poll(() => refusal.textContent())
      .toBe("Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for every app. Pick another.");
    await screenshot(page, 'shortcut-sheet-window-key');
    // The refusal stays while the window redraws for something else (a setting saved).
    await host.emit('polish-selection-done');
    await expect.poll(async () => (await store()).polishSelectionUsed).toBe(true);
    expect(await refusal.textContent()).toMatch(/^Ctrl\+Q is Quill's own window key/);
    await page.keyboard.press('Control+k');
    await expect.poll(() => refusal.textContent()).toMatch(/^Ctrl\+K is Quill's own window key \(Search\)/);
    expect(await page.getByTestId('record-toggleWindow').textContent()).toBe('Press keys...');
    expect(await host.calls('quit_app')).toEqual([]);
    expect(await page.getByTestId('home').getAttribute('data-search-open')).toBe('false');
    await page.keyboard.press('Control+Shift+O');
    await expect.poll(async () => (await store()).shortcuts?.toggleWindow).toBe('CommandOrControl+Shift+O');
    expect(await refusal.count()).toBe(0);
    await page.keyboard.press('Control+q');
    await expect.poll(async () => (await host.calls('quit_app')).length).toBe(1);

    await page.evaluate(() => window.__quillAnalytics!.setFlags({ answers: true }));
    await sheet.getByText('Previous answer').waitFor();
    expect(main.consoleErrors).toEqual([]);
  });
});

const todo = (over: Record<string, unknown>) => ({
  note_id: null,
  note_title: null,
  note_started_at: null,
  source_index: null,
  owner: 'me',
  due_date: null,
  due_text: null,
  at_ms: null,
  notes: '',
  status: 'open',
  origin: 'manual',
  created_at: 0,
  completed_at: null,
  people: [],
  ...over,
});

describe('the To-dos page', () => {
  it('adds with a due phrase, sorts into tabs and buckets, undoes a bulk change, drags and re-owns', async () => {
    host = await startHost({ settings: { voiceOnboardingCompleted: true } });
    // Today is Monday 2026-03-02 on the page clock.
    const list = [
      todo({ id: 1, text: 'Book the venue', due_date: '2026-02-27', position: 1 }),
      todo({ id: 2, text: 'Send the agenda', due_date: '2026-03-02', position: 2 }),
      todo({ id: 3, text: 'Draft the budget', due_date: '2026-03-04', position: 3 }),
      todo({ id: 4, text: 'Plan the offsite', due_date: '2026-03-20', position: 4 }),
      todo({ id: 5, text: 'Read the report', position: 5 }),
      todo({ id: 6, text: 'Sort the receipts', position: 6 }),
      todo({ id: 7, text: 'Review the slides', owner: 'Speaker 2', note_id: 9, note_title: 'Weekly', note_started_at: Date.UTC(2026, 1, 27, 10), origin: 'meeting', position: 7 }),
      todo({ id: 8, text: 'Pay the invoice', status: 'done', completed_at: 5, position: 8 }),
    ];
    for (const [command, value] of [
      ['list_todos', list],
      ['list_todo_suggestions', []],
      ['refresh_todo_focus', null],
      ['add_todo', 10],
      ['set_todos_status', null],
      ['move_todo', null],
      ['set_todo_owner', null],
      ['get_participants', ['Dana Reyes']],
    ] as const)
      await host.answer(command, true, value);
    const main = await openWindow(browser(), host, 'main');
    open.push(main);
    const page = main.page;
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'To-dos' }).click();
    const rows = (bucket: string) => page.locator(`[data-bucket="${bucket}"] [data-testid=todo-row]`);
    await expect.poll(() => rows('overdue').count()).toBe(1);
    expect(await rows('today').count()).toBe(1);
    expect(await rows('week').count()).toBe(1);
    expect(await rows('later').count()).toBe(1);
    expect(await rows('none').allTextContents()).toEqual([expect.stringContaining('Sort the receipts'), expect.stringContaining('Read the report')]);
    expect(await page.getByTestId('tab-mine').textContent()).toBe('Mine 6');
    await screenshot(page, 'todos-page');

    // Adding: the due phrase shows its day and goes as a date.
    await page.getByTestId('todo-add').fill('Send the deck fri');
    await expect.poll(() => page.getByTestId('todo-add-due').textContent()).toBe('Fri');
    await page.getByTestId('todo-add').press('Enter');
    await expect.poll(async () => (await host.calls('add_todo')).map((c) => c.args)).toEqual([
      { text: 'Send the deck', due: '2026-03-06', noteId: null, atMs: null },
    ]);
    await expect.poll(() => page.getByTestId('todo-add').inputValue()).toBe('');

    // Two rows completed together, then undone with the same command.
    await rows('overdue').first().click({ position: { x: 3, y: 10 } });
    await rows('today').first().click({ modifiers: ['Shift'], position: { x: 3, y: 10 } });
    await page.getByTestId('bulk-bar').getByRole('button', { name: 'Complete' }).click();
    await page.getByText('2 done').waitFor();
    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => (await host.calls('set_todos_status')).map((c) => c.args.changes)).toEqual([
      [[1, 'done'], [2, 'done']],
      [[1, 'open'], [2, 'open']],
    ]);

    // Dragging the bottom row of No date to its top takes a place above the top row's.
    await rows('none').nth(1).dragTo(rows('none').nth(0));
    await expect.poll(async () => (await host.calls('move_todo')).map((c) => c.args)).toEqual([{ id: 5, position: 7 }]);

    // Waiting on others: the speaker's to-do gets a name for this to-do only.
    await page.getByTestId('tab-waiting').click();
    await page.getByTestId('owner-chip').click();
    await page.getByTestId('owner-input').fill('Dana Reyes');
    await page.getByTestId('owner-input').press('Enter');
    await page.getByRole('button', { name: 'This to-do only' }).click();
    await expect.poll(async () => (await host.calls('set_todo_owner')).map((c) => c.args)).toEqual([{ id: 7, owner: 'Dana Reyes' }]);

    await page.getByTestId('tab-done').click();
    await page.getByText('Pay the invoice').waitFor();
    expect(main.consoleErrors).toEqual([]);
  });
});
