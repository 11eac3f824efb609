// The Knowledge page, the search box, the meetings list and projects in the main window. The
// knowledge base and search stand in as canned answers; projects run on the real meeting store
// of a capture host.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, openWindow, screenshot, startHost, until, useBrowser } from './host';
import { DRAG_DROP_EVENT } from '../src/shell/drop';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const SIGNED_IN = JSON.stringify({ authenticated: true, user: { userId: 'u1', email: 'ada@example.com', name: 'Ada' }, emailAccount: true });
const DAY = 86_400_000;
const now = FIXED_TIME.getTime();

async function start(answers: [string, unknown][], options: { capture?: boolean } = {}) {
  host = await startHost({ settings: { voiceOnboardingCompleted: true, cloudEnabled: true, cloudSheetSeen: true }, capture: options.capture });
  await host.answer('get_auth_state', true, SIGNED_IN);
  for (const [command, value] of answers) await host.answer(command, true, value);
  main = await openWindow(browser(), host, 'main', undefined, { init: 'window.__QUILL_ANALYTICS_TEST__ = { flags: { answers: true } };' });
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

const doc = (id: number, name: string, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  status,
  error: null,
  addedAt: now - 1_000,
  passages: 4,
  ...extra,
});

describe('the Knowledge page', () => {
  it('imports a drop with one refused file, runs the row actions and tries a question', async () => {
    await start([
      ['kb_list', [doc(1, 'policy.pdf', 'ready'), doc(2, 'scan.docx', 'failed'), doc(3, 'notes.md', 'indexing'), doc(4, 'old.txt', 'archived', { addedAt: now - 2 * DAY })]],
      ['list_projects', []],
      ['kb_import', ['huge.pdf is over 10 MB, so it wasn\'t added. Split it or save a smaller copy.']],
      ['kb_archive', null],
      ['kb_delete', null],
      ['kb_restore', null],
    ]);
    const page = main.page;
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Knowledge' }).click();
    const row = (name: string) => page.locator(`tr[data-doc="${name}"]`);
    await row('policy.pdf').waitFor();
    expect(await row('policy.pdf').getByTestId('doc-status').textContent()).toBe('Ready · 4 passages');
    expect(await row('scan.docx').getByTestId('doc-status').textContent()).toBe("Couldn't read this file. Save it as PDF or text and add it again.");
    expect(await row('notes.md').getByTestId('doc-status').textContent()).toBe('Indexing…');
    expect(await row('old.txt').locator('td').nth(1).textContent()).toBe(
      new Date(now - 2 * DAY).toLocaleDateString('en-GB', { day: 'numeric', month: 'short' }),
    );

    // Try a question: hits grouped by source, the rarest word first and in bold.
    await host.answer('kb_search', true, [
      { id: 1, source: 'policy.pdf', text: 'Single sign-on (SSO) is required for every policy holder.', section: 'Access', page: 2, score: 1, noteId: null, startMs: null },
      { id: 2, source: 'handbook.md', text: 'The policy covers laptops.', section: null, page: null, score: 0.5, noteId: null, startMs: null },
    ]);
    await page.getByPlaceholder('What is our SSO policy?').fill('What is our SSO policy?');
    await page.getByPlaceholder('What is our SSO policy?').press('Enter');
    await expect.poll(() => page.getByTestId('passage-group').count()).toBe(2);
    expect(await page.getByTestId('passage-group').first().textContent()).toBe(
      'policy.pdfAccess · p. 2 · Single sign-on (SSO) is required for every policy holder.',
    );
    expect(await page.getByTestId('passage-group').first().locator('b').allTextContents()).toEqual(['SSO', 'policy']);
    expect((await host.calls('kb_search')).at(-1)?.args).toEqual({ query: 'What is our SSO policy?', k: 5 });
    await screenshot(page, 'knowledge');

    // Files dragged over the window (as the shell reports them) light the drop zone; the drop
    // imports their paths.
    await until(() => host.listens('main', DRAG_DROP_EVENT), 'the page to listen to drops');
    await host.post('/__test/drop', { kind: 'enter', x: 300, y: 200 });
    await expect.poll(() => page.getByTestId('drop-zone').getAttribute('data-dragging')).toBe('true');
    const paths = ['/home/ada/a.pdf', '/home/ada/b.md', '/home/ada/huge.pdf'];
    await host.post('/__test/drop', { kind: 'drop', paths, x: 300, y: 200 });
    await page.getByText("huge.pdf is over 10 MB, so it wasn't added. Split it or save a smaller copy.").waitFor();
    await page.getByText('Added 2 documents').waitFor();
    expect((await host.calls('kb_import')).map((c) => c.args)).toEqual([{ paths }]);
    expect(await page.getByTestId('drop-zone').getAttribute('data-dragging')).toBe('false');

    // Archive runs at once; Delete asks first; Cancel on an indexing document deletes at once.
    await row('policy.pdf').getByRole('button', { name: 'Archive' }).click();
    await page.getByText('Document archived').waitFor();
    await row('scan.docx').getByRole('button', { name: 'Delete' }).click();
    expect((await host.calls('kb_delete')).length).toBe(0);
    await row('scan.docx').getByRole('button', { name: 'Delete for good' }).click();
    await page.getByText('Document deleted').waitFor();
    await row('notes.md').getByRole('button', { name: 'Cancel' }).click();
    await row('old.txt').getByRole('button', { name: 'Restore' }).click();
    await page.getByText('Document restored').waitFor();
    await expect.poll(async () => (await host.calls()).filter((c) => /^kb_(archive|delete|restore)$/.test(c.name)).map((c) => [c.name, c.args.id])).toEqual([
      ['kb_archive', 1],
      ['kb_delete', 2],
      ['kb_delete', 3],
      ['kb_restore', 4],
    ]);
    await host.answer('kb_archive', false, 'disk full');
    await row('policy.pdf').getByRole('button', { name: 'Archive' }).click();
    await page.getByText("Couldn't archive the document: disk full").waitFor();

    await host.answer('kb_search', true, []);
    await host.answer('kb_indexing', true, true);
    await page.getByPlaceholder('What is our SSO policy?').press('Enter');
    await page.getByText('Still indexing your documents on this computer. Try again in a moment.').waitFor();
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('the search box', () => {
  it('opens on Ctrl+K, searches what the field holds, groups the results, and Enter opens or asks', async () => {
    const todo = { id: 3, text: 'Update the roadmap deck', note_id: null, note_title: null, note_started_at: null, origin: 'manual', created_at: now - DAY, status: 'open', owner: 'me', position: 1, people: [] };
    await start([
      ['list_projects', []],
      ['list_todos', [todo]],
      ['list_todo_suggestions', []],
      ['refresh_todo_focus', null],
      ['kb_list', []],
      [
        'search_everything',
        {
          meetings: [{ noteId: 7, title: 'Roadmap review', text: '', startedAt: now - DAY, startMs: null }],
          documents: [{ id: 1, source: 'plan.pdf', text: 'The roadmap for 2026 starts with search.', page: 3 }],
          todos: [todo],
          dictations: [{ id: 9, at: now, text: 'Send the roadmap to Dana' }],
        },
      ],
      ['kb_search', []],
      ['kb_indexing', false],
      ['ask_meetings_question', { answer: 'The roadmap slipped **two weeks**.', sources: [{ source: 'Weekly', noteId: 7, startMs: 65_000 }, { source: 'plan.pdf', page: 3 }] }],
    ]);
    const page = main.page;
    await page.keyboard.press('Control+k');
    const box = page.getByRole('dialog', { name: 'Search' });
    await box.getByPlaceholder('Search meetings, documents, to-dos, dictations… or ask a question').waitFor();
    // One change of the field (the debounce itself is timed in the unit tables).
    await box.getByLabel('Search everything').fill('roadmap');
    await box.getByRole('group', { name: 'Dictations' }).waitFor();
    expect((await host.calls('search_everything')).map((c) => c.args)).toEqual([{ query: 'roadmap' }]);
    expect(await box.getByRole('group').evaluateAll((gs) => gs.map((g) => g.getAttribute('aria-label')))).toEqual(['Meetings', 'Documents', 'To-dos', 'Dictations']);
    expect(await box.getByRole('group', { name: 'Documents' }).getByRole('option').textContent()).toBe('The roadmap for 2026 starts with search.plan.pdf · p. 3');
    expect(await box.getByRole('group', { name: 'Documents' }).locator('b').textContent()).toBe('roadmap');
    await box.getByText('Ask “roadmap”').waitFor();
    await screenshot(page, 'search-box');

    // Enter without a question mark opens the selected row: the document opens Knowledge with
    // the text as its question.
    await page.keyboard.press('ArrowDown');
    expect(await box.getByRole('option', { selected: true }).textContent()).toContain('plan.pdf');
    await page.keyboard.press('Enter');
    await expect.poll(() => box.count()).toBe(0);
    await page.locator('[data-page="knowledge"]').waitFor();
    expect(await page.getByPlaceholder('What is our SSO policy?').inputValue()).toBe('roadmap');
    await page.getByText('Nothing in your documents matches that yet.').waitFor();

    // With a question mark Enter asks; the answer shows with its sources.
    await page.keyboard.press('Control+k');
    await page.keyboard.type('roadmap?');
    await page.keyboard.press('Enter');
    await box.getByRole('region', { name: 'Answer' }).waitFor();
    expect((await host.calls('ask_meetings_question')).map((c) => c.args)).toEqual([{ question: 'roadmap?', facts: 'best_effort' }]);
    expect(await box.getByRole('button', { name: 'Weekly · 1:05' }).count()).toBe(1);
    await box.getByTestId('ask-answer').getByText('plan.pdf · p. 3').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => box.count()).toBe(0);

    // A failed search says so until the text changes.
    await host.answer('search_everything', false, 'index busy');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('budget');
    await box.getByText("Couldn't search. Try again.").waitFor();
    await page.keyboard.press('Escape');
  });
});

const meeting = (id: number, title: string, startedAt: number, extra: Record<string, unknown> = {}) => ({
  id,
  title,
  type: 'meeting',
  status: 'ready',
  started_at: startedAt,
  duration_s: 1_800,
  planned_at: null,
  speakers: 3,
  summary: [],
  action_items: [],
  ...extra,
});

describe('the meetings list', () => {
  it('groups by day, filters by project and by search, and asks across meetings', async () => {
    await start([
      [
        'list_notes',
        [
          meeting(1, 'Standup', now - 60 * 60_000, { duration_s: 59 }),
          meeting(2, 'Design review', now - 10 * 60 * 60_000, { speakers: 1 }),
          meeting(3, 'Weekly', now - 3 * DAY, { summary: ['Hiring', 'Offsite', 'We cut the Budget by 5%'] }),
          meeting(4, 'Kickoff', now - 20 * DAY, { status: 'failed' }),
          meeting(5, 'Planning', now - 2 * DAY, { status: 'prepared' }),
        ],
      ],
      ['list_projects', [{ id: 1, name: 'Apollo', brief: null, created_at: 0, archived_at: null, meetings: 2, documents: 0 }]],
      ['project_notes', [2, 4]],
      ['list_todos', []],
      ['list_todo_suggestions', []],
      ['refresh_todo_focus', null],
      ['ask_meetings_question', { answer: 'It was cut by 5%.', sources: [{ source: 'Weekly', noteId: 3, startMs: 5_000 }] }],
    ]);
    const page = main.page;
    const groups = page.getByTestId('day-group');
    await expect.poll(() => groups.count()).toBe(4);
    // 08:00 today, 23:00 yesterday, 28 and 27 February, 10 February.
    expect(await groups.locator('h2').allTextContents()).toEqual(['Today', 'Yesterday', 'Previous 7 days', 'February 2026']);
    expect(await groups.nth(2).locator('[data-meeting]').evaluateAll((ms) => ms.map((m) => m.getAttribute('data-meeting')))).toEqual(['5', '3']);
    const detail = (id: number) => page.locator(`[data-meeting="${id}"]`).getByTestId('meeting-detail').textContent();
    expect(await detail(1)).toBe('3 speakers · <1 min');
    expect(await detail(2)).toBe('1 speaker · 30 min · Apollo');
    expect(await detail(5)).toBe('Prepared');
    await page.locator('[data-meeting="4"]').getByText("Summary didn't finish").waitFor();
    await page.locator('[data-meeting="5"]').getByRole('button', { name: 'Start' }).waitFor();
    await screenshot(page, 'meetings-list');

    // The project filter keeps its meetings only.
    await page.getByRole('group', { name: 'Filter by project' }).getByRole('button', { name: 'Apollo' }).click();
    await expect.poll(() => page.locator('[data-meeting]').evaluateAll((ms) => ms.map((m) => m.getAttribute('data-meeting')))).toEqual(['2', '4']);
    await page.getByRole('group', { name: 'Filter by project' }).getByRole('button', { name: 'All' }).click();

    // The search finds a summary line; the question asked shows its answer over the list.
    await page.getByLabel('Search notes').fill('budget');
    await expect.poll(() => page.locator('[data-meeting]').evaluateAll((ms) => ms.map((m) => m.getAttribute('data-meeting')))).toEqual(['3']);
    await page.getByLabel('Search notes').fill('nothing like it');
    await page.getByText('No notes match "nothing like it".').waitFor();
    await page.getByLabel('Search notes').fill('How much was the budget cut?');
    await page.getByRole('button', { name: 'Ask', exact: true }).click();
    await page.getByText('It was cut by 5%.').waitFor();
    expect((await host.calls('ask_meetings_question')).map((c) => c.args.question)).toEqual(['How much was the budget cut?']);
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('projects', () => {
  it('are created, renamed, archived, restored and deleted for good on the real store', async () => {
    await start([['list_todos', []], ['list_todo_suggestions', []], ['refresh_todo_focus', null], ['kb_list', []]], { capture: true });
    const page = main.page;
    const sidebar = page.getByRole('group', { name: 'Projects' });
    const create = async (name: string) => {
      await sidebar.getByRole('button', { name: 'New project' }).click();
      await sidebar.getByLabel('Project name').fill(name);
      await sidebar.getByLabel('Project name').press('Enter');
    };
    await create('Apollo');
    const heading = page.locator('[data-page="project"] h1');
    await expect.poll(() => heading.textContent()).toBe('Apollo');
    expect(await page.getByTestId('project-counts').textContent()).toBe('0 meetings · 0 documents');
    await create('Borealis');
    await expect.poll(() => heading.textContent()).toBe('Borealis');

    // A rename the core refuses shows its words and keeps the attempted name in the field.
    await heading.hover();
    await page.locator('[data-page="project"]').getByRole('button', { name: 'Rename' }).click();
    const field = page.locator('[data-page="project"]').getByLabel('Project name');
    await field.fill('apollo');
    await field.press('Enter');
    await page.getByText('A project with that name already exists.').waitFor();
    await expect.poll(() => field.inputValue()).toBe('apollo');
    await field.fill('Comet');
    await field.press('Enter');
    await expect.poll(() => heading.textContent()).toBe('Comet');
    await sidebar.getByRole('button', { name: 'Comet' }).waitFor();

    // Archive: under Archived in the sidebar; restoring brings it back.
    const actions = page.getByRole('button', { name: 'Project actions' });
    await actions.click();
    await page.getByRole('menuitem', { name: 'Archive' }).click();
    await page.getByText("Archived. It's under Archived in the sidebar.").waitFor();
    await sidebar.getByText('Archived (1)').waitFor();
    await expect.poll(() => page.getByTestId('project-counts').textContent()).toBe('0 meetings · 0 documents · Archived');
    await page.locator('[data-page="project"]').getByRole('button', { name: 'Restore' }).click();
    await page.getByText('Restored.').waitFor();
    await expect.poll(() => sidebar.getByText('Archived (1)').count()).toBe(0);

    // Delete asks once more, then closes the page.
    await actions.click();
    await page.getByRole('menuitem', { name: 'Delete project' }).click();
    await page.getByText('Its meetings and documents stay.').waitFor();
    await page.getByRole('menuitem', { name: 'Delete for good' }).click();
    await page.getByText('Project deleted.').waitFor();
    await expect.poll(() => page.locator('[data-page="project"]').count()).toBe(0);
    await expect.poll(() => sidebar.getByRole('button', { name: 'Comet' }).count()).toBe(0);
    const [ok, list] = await host.invoke<{ name: string }[]>('list_projects', { includeArchived: true });
    expect(ok).toBe(true);
    expect(list.map((p) => p.name)).toEqual(['Apollo']);
  });
});

describe('the Notepad', () => {
  it('turns the window into the strip on a start, asks for the split once, and comes back', async () => {
    await start([
      ['open_notes_mic', null],
      ['start_notes_recording', 7],
      ['get_note', { id: 7, title: 'Interview', thoughts: '', cleanup_mode: 'cloud', segments: [] }],
      ['reopen_notes_mic', false],
      ['list_answers', []],
      ['place_notepad', null],
      ['list_todos', []],
      ['list_todo_suggestions', []],
      ['refresh_todo_focus', null],
    ]);
    const page = main.page;
    const home = page.getByTestId('home');
    type Frames = Record<string, { position: { x: number; y: number }; size: { width: number; height: number } }>;
    const frame = async () => {
      const w = (await host.get<Frames>('/__test/windows')).main;
      return { ...w.position, ...w.size };
    };
    const before = await frame();
    await page.getByRole('button', { name: 'Start meeting' }).click();
    await expect.poll(() => home.getAttribute('data-notepad')).toBe('true');
    await page.getByTestId('live-view').getByRole('button', { name: 'Open full app' }).waitFor();
    expect(await page.getByRole('navigation', { name: 'Sidebar' }).count()).toBe(0);
    await expect.poll(async () => (await host.calls('place_notepad')).map((c) => c.args)).toEqual([{ split: true, width: 360 }]);
    // The host's one screen: 1920 × 1080 with a 1040 px high work area.
    await expect.poll(frame).toEqual({ x: 1560, y: 0, width: 360, height: 1040 });

    // Click-through by its key while the strip is up; leaving the strip turns it off.
    await host.answer('set_click_through', true, null);
    const key = 'CommandOrControl+Shift+T';
    await expect.poll(async () => (await host.get<{ registered: boolean }>(`/__test/shortcut?key=${encodeURIComponent(key)}`)).registered).toBe(true);
    await host.post('/__test/shortcut', { shortcut: key, state: 'press' });
    await host.post('/__test/shortcut', { shortcut: key, state: 'release' });
    await expect.poll(() => home.getAttribute('data-click-through')).toBe('true');

    await page.getByRole('button', { name: 'Open full app' }).click();
    await expect.poll(() => home.getAttribute('data-notepad')).toBe('false');
    await expect.poll(async () => (await host.calls('set_click_through')).map((c) => c.args.enabled)).toEqual([true, false]);
    await expect.poll(async () => (await host.get<{ registered: boolean }>(`/__test/shortcut?key=${encodeURIComponent(key)}`)).registered).toBe(false);
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await expect.poll(frame).toEqual(before);
    await page.getByTestId('live-view').getByRole('button', { name: 'Back to Notepad' }).click();
    await expect.poll(() => home.getAttribute('data-notepad')).toBe('true');
    await expect.poll(async () => (await host.calls('place_notepad')).map((c) => c.args.split)).toEqual([true, false]);
    expect(main.consoleErrors).toEqual([]);
  });
});
