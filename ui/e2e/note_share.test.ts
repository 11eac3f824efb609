// The note view and sharing in the main window through the real core. The note view's rules run
// on a canned meeting, its to-dos and answers, and canned sharing answers; every call the page
// makes is read back from the host. One share is published, updated and revoked for real: a
// meeting in the host's notes store, signed in against the fake cloud's share pages.
import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';

import { type Host, type WindowPage, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const line = (id: number, stream: string, start_ms: number, text: string, speaker: number | null = null, name: string | null = null, suggestion: string | null = null) => ({
  id,
  note_id: 9,
  stream,
  start_ms,
  end_ms: start_ms + 2_000,
  text,
  speaker,
  name,
  suggestion,
});

const NOTE = {
  id: 9,
  title: 'Weekly sync',
  type: 'meeting',
  status: 'ready',
  started_at: Date.UTC(2026, 1, 27, 10, 0),
  duration_s: 1_805,
  planned_at: null,
  cleanup_mode: 'cloud',
  thoughts: 'bring snacks',
  segments: [
    line(1, 'mic', 0, 'Morning all.'),
    line(2, 'system', 4_000, 'Ann here, the annual budget is late.', 1, 'Ann'),
    line(3, 'system', 9_000, 'Can we move the launch to May?', 2, null, 'Bob'),
    line(4, 'mic', 20_000, 'I would keep April and cut the scope.'),
    line(5, 'system', 70_000, 'Then I will book the venue for April.', 1, 'Ann'),
  ],
  notes: {
    type: 'meeting',
    overview: 'Ann reported the Annual budget is late.',
    sections: [{ heading: 'Launch', bullets: [{ text: 'Keep April, cut scope', sub: ['Review with Ann'] }] }],
    summary: ['never shown: there are sections'],
    decisions: ['Launch stays in April'],
    action_items: [
      { text: 'Book the venue', owner: 'Ann', due: '2026-03-06' },
      { text: 'Send the slides', owner: 'Speaker 2', due: null },
    ],
    open_questions: [],
    highlights: [{ at_ms: 61_000, text: 'Keep April' }],
  },
};

const todo = (over: Record<string, unknown>) => ({
  note_id: 9,
  note_title: 'Weekly sync',
  note_started_at: NOTE.started_at,
  source_index: null,
  owner: 'me',
  due_date: null,
  due_text: null,
  at_ms: null,
  notes: '',
  status: 'open',
  origin: 'meeting',
  created_at: 0,
  completed_at: null,
  people: ['Ann'],
  ...over,
});

const TODOS = [
  todo({ id: 1, text: 'Book the venue', source_index: 0, due_date: '2026-03-06', at_ms: 70_000, position: 1 }),
  todo({ id: 2, text: 'Send the slides', owner: 'me', source_index: 1, due_date: '2026-03-01', position: 2, status: 'done', completed_at: 5 }),
  todo({ id: 3, text: 'Pay the invoice', note_id: null, note_title: null, note_started_at: null, origin: 'manual', due_date: '2026-02-28', position: 3 }),
];

const MARKDOWN = '# Weekly sync\n\n## Launch\n- Keep April, cut scope\n  - Review with Ann\n\n## My thoughts\nbring snacks\n\n## Transcript\nYou: Morning all.\n';

async function start(extra: [string, boolean, unknown][] = []) {
  // The first run's voice set-up is done, so "Start meeting" starts.
  host = await startHost({ settings: { voiceOnboardingCompleted: true } });
  const answers: [string, boolean, unknown][] = [
    ['get_auth_state', true, JSON.stringify({ authenticated: true, user: { userId: 'u1', email: 'ada.l@example.com', name: 'Ada Byron' }, emailAccount: false })],
    ['list_todos', true, TODOS],
    ['list_todo_suggestions', true, []],
    ['refresh_todo_focus', true, null],
    ['get_note', true, NOTE],
    ['list_answers', true, [{ asked_ms: 8_000, speaker: 'Speaker 2', question: 'Can we move the launch to May?', answer: 'Say **no**: <b>April</b> holds.', sources: [{ source: 'plan.md', page: 2 }, { source: 'plan.md', page: 2 }], mode: 'knowledge_ai' }]],
    ['share_status', true, null],
    ['get_participants', true, ['Ann', 'Bob Stone']],
    ['rename_speakers', true, null],
    ['save_note_thoughts', true, null],
    ['add_todo', true, 11],
    ['set_todo_status', true, null],
    ['delete_note', true, null],
    ['list_notes', true, []],
    ['note_markdown', true, MARKDOWN],
    ...extra,
  ];
  for (const [command, ok, value] of answers) await host.answer(command, ok, value);
  main = await openWindow(browser(), host, 'main', { width: 1100, height: 900 });
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

// The note is opened as a user reaches it: from its to-do on the To-dos page, at its moment.
async function openFromTodo(page: Page, tab = 'mine') {
  await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'To-dos' }).click();
  await page.getByTestId(`tab-${tab}`).click();
  await page.getByTitle('Open the note at this moment').first().click();
  await page.getByTestId('note-view').waitFor();
}

const args = async (name: string) => (await host.calls(name)).map((c) => c.args);

describe('the note view', () => {
  it('opens at a to-do, shows its tabs, links speakers, assigns names and deletes keeping open to-dos', async () => {
    await start();
    const page = main.page;

    // The jump marks the line the to-do came from, on the Transcript tab.
    await openFromTodo(page);
    // The sidebar's badge, from the list the To-dos page read: open, mine and due by today (the
    // manual to-do overdue since Saturday).
    await expect.poll(() => page.getByTestId('todos-badge').textContent()).toBe('1');
    await page.locator('[data-marked]').waitFor();
    expect(await page.locator('[data-marked]').textContent()).toContain('Then I will book the venue for April.');
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe('Transcript');
    expect(await page.getByTestId('note-subtitle').textContent()).toBe('27 Feb 10:00 · 30:05');
    await screenshot(page, 'note-view-transcript');

    // Summary: sections instead of the flat list, action items through their to-dos.
    await page.getByRole('tab', { name: 'Summary' }).click();
    const summary = page.getByTestId('summary');
    await summary.waitFor();
    expect(await summary.textContent()).not.toContain('never shown');
    expect(await page.getByRole('tab').allTextContents()).toEqual(['Summary', 'Transcript', 'Answers', 'My notes']);
    const items = page.getByTestId('action-items');
    expect(await items.getByRole('checkbox').count()).toBe(2);
    expect(await items.textContent()).toContain('Name the speakers so action items show who owns them');
    await items.getByRole('checkbox', { name: 'Mark as done' }).click();
    await expect.poll(() => args('set_todo_status')).toEqual([{ id: 1, status: 'done' }]);
    // "Ann" is a link, "Annual" is not.
    expect(await summary.getByTestId('speaker-link').allTextContents()).toEqual(['Ann', 'Ann']);
    await screenshot(page, 'note-view-summary');

    // A highlight goes to the to-dos with its moment.
    await summary.locator('li', { hasText: 'Keep April' }).last().getByRole('button', { name: 'Add to to-dos' }).click();
    await expect.poll(() => args('add_todo')).toEqual([{ text: 'Keep April', due: null, noteId: 9, atMs: 61_000 }]);
    await page.getByText('Added to to-dos').waitFor();

    // A speaker link shows only that speaker's lines.
    await summary.getByTestId('speaker-link').first().click();
    await page.getByTestId('speaker-filter').waitFor();
    expect(await page.getByTestId('speaker-filter').textContent()).toBe('Only Ann · Show everyone');
    expect(await page.getByTestId('transcript').textContent()).not.toContain('Morning all.');
    await page.getByRole('button', { name: 'Show everyone' }).click();
    await page.getByTestId('transcript').getByText('Morning all.').waitFor();

    // Answers: the card with what the user said after the question; the answer goes through the
    // answer renderer (emphasis made, the answer's own markup shown as text).
    await page.getByRole('tab', { name: 'Answers' }).click();
    const card = page.getByTestId('answer-card');
    await card.waitFor();
    expect(await card.textContent()).toContain('You said: “I would keep April and cut the scope.”');
    expect(await card.locator('b').count()).toBe(0);
    expect(await card.locator('strong').textContent()).toBe('no');
    expect(await card.textContent()).toContain('plan.md · p.2');
    expect(await card.textContent()).not.toContain('plan.md · p.2, plan.md');
    await screenshot(page, 'note-view-answers');

    // My notes: saved when left, only when changed.
    await page.getByRole('tab', { name: 'My notes' }).click();
    await page.getByLabel('My notes').fill('bring snacks and coffee');
    await page.getByRole('tab', { name: 'Summary' }).click();
    await expect.poll(() => args('save_note_thoughts')).toEqual([{ noteId: 9, text: 'bring snacks and coffee' }]);

    // Assign speakers: the heard name saves at once; Save sends only changed names.
    await page.getByRole('button', { name: '· Assign speakers' }).click();
    const dialog = page.getByRole('dialog', { name: 'Assign speakers' });
    await dialog.waitFor();
    expect(await page.getByTestId('assign-row-2').textContent()).toContain('“Can we move the launch to May?”');
    await dialog.getByRole('button', { name: 'Bob?' }).click();
    await dialog.getByText('Saved Bob as Speaker 2').waitFor();
    await dialog.getByLabel('Name for Ann').fill('Ann Lee');
    await screenshot(page, 'note-view-assign-speakers');
    await dialog.getByLabel('Name for Ann').press('Enter');
    await expect.poll(() => args('rename_speakers')).toEqual([
      { noteId: 9, names: [[2, 'Bob']] },
      { noteId: 9, names: [[1, 'Ann Lee']] },
    ]);
    expect(await dialog.count()).toBe(0);

    // Delete with one open to-do of the meeting (the ticked one is open again on the next read).
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete note' }).click();
    const ask = page.getByTestId('delete-ask');
    expect(await ask.textContent()).toContain('Keep its 1 open to-do?');
    expect(await ask.textContent()).toContain('The note is deleted either way.');
    await ask.getByRole('button', { name: 'Keep' }).click();
    await expect.poll(() => args('delete_note')).toEqual([{ noteId: 9, keepTodos: true }]);
    await page.getByTestId('note-view').waitFor({ state: 'detached' });
    expect(main.consoleErrors).toEqual([]);
  });

  it('opens the To-dos page for the meeting on the tab that has its to-dos', async () => {
    await start([['list_todos', true, [TODOS[1]]]]);
    const page = main.page;
    await openFromTodo(page, 'done');
    await page.getByRole('button', { name: '1 new to-do' }).click();
    await page.getByTestId('tab-done').waitFor();
    await expect.poll(() => page.getByTestId('tab-done').getAttribute('aria-selected')).toBe('true');
    expect(await page.getByTestId('todo-row').allTextContents()).toEqual([expect.stringContaining('Send the slides')]);
  });
});

describe('sharing', () => {
  it('copies rich text with the plain fallback, mails, publishes, updates and revokes', async () => {
    await start([
      ['copy_rich', false, 'no rich clipboard'],
      ['copy_text', true, null],
      ['open_url', true, null],
      ['share_publish', false, JSON.stringify({ code: 'network' })],
      ['share_revoke', true, null],
    ]);
    const page = main.page;
    // The opening read of the share state is held until after the publish below.
    await host.answer('share_status', true, null, true);
    await openFromTodo(page);
    await page.getByRole('button', { name: 'Share' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share notes' });
    await dialog.waitFor();
    // The text stops before the user's own notes; the account's name is proposed.
    await expect.poll(() => dialog.getByLabel('The notes to share').inputValue()).toBe('# Weekly sync\n\n## Launch\n- Keep April, cut scope\n  - Review with Ann\n');
    await expect.poll(() => dialog.getByLabel('Name on the page').inputValue()).toBe('Ada Byron');
    await screenshot(page, 'share-dialog');

    // Rich copy refused by the core: the plain text with its footer still goes.
    await dialog.getByRole('button', { name: 'Copy as rich text' }).click();
    await page.getByText('Copied as rich text').waitFor();
    const rich = (await args('copy_rich'))[0] as { html: string; text: string };
    expect(rich.html).toBe('<h1>Weekly sync</h1><h2>Launch</h2><ul><li>Keep April, cut scope<ul><li>Review with Ann</li></ul></li></ul><p><small>Notes by Quill · https://larkwell.app</small></p>');
    expect(await args('copy_text')).toEqual([{ text: rich.text }]);
    expect(rich.text.endsWith('\nNotes by Quill · https://larkwell.app\n')).toBe(true);

    // The e-mail goes through the core's link opener.
    await dialog.getByRole('button', { name: 'Email' }).click();
    await expect.poll(async () => (await args('open_url')).length).toBe(1);
    expect(String((await args('open_url'))[0].url)).toMatch(/^mailto:\?subject=Weekly%20sync&body=%23%20Weekly%20sync/);

    // Edited text and a trimmed name go out; a refusal becomes a sentence in the dialog.
    await dialog.getByLabel('The notes to share').fill('# Weekly sync\n\nEdited.\n');
    await dialog.getByLabel('Name on the page').fill('  Ada  ');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByText("Couldn't reach Quill. Check your connection and try again.").waitFor();

    await host.answer('share_publish', true, { url: 'https://larkwell.app/s/abc', views: null });
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await page.getByText('Link copied').waitFor();
    await dialog.getByTestId('share-link').waitFor();
    expect(await args('share_publish')).toEqual([
      { noteId: 9, draft: { title: 'Weekly sync', date: '2026-02-27', notes: '# Weekly sync\n\nEdited.\n', name: 'Ada' } },
      { noteId: 9, draft: { title: 'Weekly sync', date: '2026-02-27', notes: '# Weekly sync\n\nEdited.\n', name: 'Ada' } },
    ]);
    expect((await args('copy_text')).at(-1)).toEqual({ text: 'https://larkwell.app/s/abc' });
    await expect.poll(async () => ((await host.get<Record<string, unknown>>('/__test/store')).shareName)).toBe('Ada');
    // The opening read answers only now, older than the publish: the link stays.
    const late = page.waitForResponse((r) => r.url().endsWith('/ipc/share_status'));
    expect(await host.post('/__test/release', { command: 'share_status' })).toEqual({ released: 1 });
    await (await late).finished();
    await dialog.getByTestId('share-link').waitFor();

    await dialog.getByRole('button', { name: 'Update link' }).click();
    await page.getByText('Updated. The link is copied').waitFor();
    expect((await args('share_publish')).length).toBe(3);

    // Closing reads the state again; the header shows the views and revokes in place.
    await host.answer('share_status', true, { url: 'https://larkwell.app/s/abc', views: 3 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('share-state').textContent()).toBe('Shared · 3 views Revoke');
    await page.getByTestId('share-state').getByRole('button', { name: 'Revoke' }).click();
    await page.getByText('Revoke? Anyone with the link loses access').waitFor();
    await page.getByTestId('share-state').getByRole('button', { name: 'Revoke' }).click();
    await page.getByText('Link revoked').waitFor();
    await page.getByTestId('share-state').waitFor({ state: 'detached' });
    expect(await args('share_revoke')).toEqual([{ noteId: 9 }]);
    expect(main.consoleErrors).toEqual([]);
  });

  it('asks to sign in again when the service refuses the sign-in', async () => {
    await start([['share_publish', false, JSON.stringify({ code: 'signedOut' })]]);
    const page = main.page;
    await openFromTodo(page);
    await page.getByRole('button', { name: 'Share' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share notes' });
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByText('Sign in again to share this meeting.').waitFor();
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('dialog', { name: 'Sign in' }).waitFor();
  });
});

describe('sharing through the cloud', () => {
  it('publishes a page, shows its link, updates it, reads its views and revokes it', async () => {
    host = await startHost({ capture: true, cloud: true, settings: { voiceOnboardingCompleted: true } });
    const id = await host.note({
      title: 'Weekly sync',
      started_at: NOTE.started_at,
      duration_ms: 1_805_000,
      lines: [
        { stream: 'mic', start_ms: 0, end_ms: 2_000, text: 'Morning all.' },
        { stream: 'system', start_ms: 4_000, end_ms: 6_000, text: 'The annual budget is late.' },
      ],
      notes: {
        title: 'Weekly sync',
        type: 'meeting',
        overview: 'The budget is late.',
        sections: [{ heading: 'Launch', bullets: [{ text: 'Keep April, cut scope', sub: [] }] }],
        summary: [],
        decisions: [],
        action_items: [],
        open_questions: [],
        highlights: [],
      },
    });
    // The way in: the meeting's to-do on the To-dos page (the to-do list itself is canned).
    const answers: [string, boolean, unknown][] = [
      ['list_todos', true, [todo({ id: 1, note_id: id, text: 'Book the venue', at_ms: 4_000, position: 1 })]],
      ['list_todo_suggestions', true, []],
      ['refresh_todo_focus', true, null],
      ['copy_text', true, null],
    ];
    for (const [command, ok, value] of answers) await host.answer(command, ok, value);
    main = await openWindow(browser(), host, 'main', { width: 1100, height: 900 });
    const page = main.page;
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await openFromTodo(page);
    // Not shared yet: the service knows no page.
    expect(await page.getByTestId('share-state').count()).toBe(0);

    await page.getByRole('button', { name: 'Share' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share notes' });
    await expect.poll(() => dialog.getByLabel('The notes to share').inputValue()).toContain('- Keep April, cut scope');
    // An e-mail account proposes no name; the one typed goes out trimmed.
    expect(await dialog.getByLabel('Name on the page').inputValue()).toBe('');
    await dialog.getByLabel('Name on the page').fill('  Ada Byron ');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await page.getByText('Link copied').waitFor();
    await expect.poll(() => dialog.getByTestId('share-link').textContent()).toContain('https://share.example/pg1');
    const shares = await host.cloudShares();
    expect(Object.keys(shares)).toEqual(['pg1']);
    expect(shares.pg1.draft).toMatchObject({ title: 'Weekly sync', name: 'Ada Byron' });
    expect(String(shares.pg1.draft.notes)).toContain('- Keep April, cut scope');
    expect((await args('copy_text')).at(-1)).toEqual({ text: 'https://share.example/pg1' });

    // Edited and published again: the same page changes.
    await dialog.getByLabel('The notes to share').fill('# Weekly sync\n\nEdited.\n');
    await dialog.getByRole('button', { name: 'Update link' }).click();
    await page.getByText('Updated. The link is copied').waitFor();
    expect((await host.cloudShares()).pg1.draft).toMatchObject({ notes: '# Weekly sync\n\nEdited.\n' });
    const writes = (await host.cloudRequests()).filter((r) => r.path.startsWith('/v1/shares') && r.method !== 'GET');
    expect(writes.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /v1/shares', 'PUT /v1/shares/pg1']);

    // Closing reads the page's state from the service: its views, and the revoke in place.
    await host.post('/__test/cloud/views', { id: 'pg1', views: 3 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('share-state').textContent()).toBe('Shared · 3 views Revoke');
    await page.getByTestId('share-state').getByRole('button', { name: 'Revoke' }).click();
    await page.getByText('Revoke? Anyone with the link loses access').waitFor();
    await page.getByTestId('share-state').getByRole('button', { name: 'Revoke' }).click();
    await page.getByText('Link revoked').waitFor();
    await page.getByTestId('share-state').waitFor({ state: 'detached' });
    expect(await host.cloudShares()).toEqual({});
    expect((await host.cloudRequests()).at(-1)).toMatchObject({ method: 'DELETE', path: '/v1/shares/pg1' });
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('people on a live call', () => {
  it('asks who is on the call after 30 s, and shows the open to-dos with the people picked', async () => {
    await start([
      ['open_notes_mic', true, null],
      ['start_notes_recording', true, 9],
      ['reopen_notes_mic', true, false],
      ['known_people', true, ['Ann Lee', 'Bob Stone', 'Speaker 3']],
      ['add_note_people', true, null],
      ['ask_note', true, { answer: 'Bob waits for the contract.\nSend it today.', todos: [4] }],
      ['catch_up_note', false, 'This note is too long to ask about.'],
      ['list_todos', true, [...TODOS, todo({ id: 4, text: 'Send Bob the contract', note_id: 4, note_title: 'Intro', people: ['Bob Stone'], position: 4 })]],
    ]);
    const page = main.page;
    await page.getByRole('button', { name: 'Start meeting' }).click();
    const live = page.getByTestId('live-view');
    await live.waitFor();
    await host.emit('notes_status', { ms: 29_000, people: [] });
    await expect.poll(() => live.getByTestId('elapsed').textContent()).toBe('0:29');
    expect(await page.getByTestId('call-people').count()).toBe(0);

    await host.emit('notes_status', { ms: 31_000, people: [] });
    const prompt = page.getByTestId('call-people');
    await prompt.waitFor();
    await prompt.getByLabel('Search people').fill('zed');
    await prompt.getByText('No one by that name in your notes').waitFor();
    await prompt.getByLabel('Search people').fill('bob');
    await prompt.getByRole('button', { name: 'Bob Stone' }).click();
    await expect.poll(() => args('add_note_people')).toEqual([{ noteId: 9, names: ['Bob Stone'] }]);
    await prompt.getByRole('button', { name: '✓ Bob Stone' }).waitFor();
    const strip = page.getByTestId('call-strip');
    await expect.poll(() => strip.textContent()).toContain('1 open from your last call with Bob');
    expect(await strip.textContent()).toContain('Send Bob the contract');
    await screenshot(page, 'live-call-people');

    // Names reported by the call application take the place of the question and the picks.
    await host.emit('notes_status', { ms: 40_000, people: ['Ann Lee'] });
    await prompt.waitFor({ state: 'detached' });
    await expect.poll(() => strip.textContent()).toContain('1 open from your last call with Ann');
    expect(await strip.textContent()).toContain('Pay the invoice');
    expect(await strip.textContent()).not.toContain('Send Bob the contract');
    await strip.getByRole('button', { name: 'Dismiss' }).click();
    await strip.waitFor({ state: 'detached' });
    expect(await page.getByTestId('call-people').count()).toBe(0);

    // The live note's Ask box: an answer with the to-dos it names, and a refused catch-up.
    const box = live.getByTestId('ask-box');
    await box.getByLabel('Ask anything about this note').fill('What does Bob need?');
    await box.getByLabel('Ask anything about this note').press('Enter');
    await expect.poll(() => box.getByTestId('ask-answer').textContent()).toBe('Bob waits for the contract.\nSend it today.');
    expect(await box.textContent()).toContain('Send Bob the contract');
    expect(await args('ask_note')).toEqual([{ noteId: 9, facts: 'best_effort', question: 'What does Bob need?' }]);
    await box.getByRole('button', { name: 'What did I miss?' }).click();
    await box.getByText('This note is too long to ask about.').waitFor();
    expect(await args('catch_up_note')).toEqual([{ noteId: 9, facts: 'best_effort' }]);
    await box.getByRole('button', { name: 'Close answer' }).click();
    expect(await box.getByText('This note is too long to ask about.').count()).toBe(0);
  });
});
