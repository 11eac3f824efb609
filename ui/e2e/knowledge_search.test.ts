// The Knowledge page, the search box, the meetings list and projects in the main window. The
// Knowledge page and the search box run on the real knowledge base of a knowledge host (the
// generated test embedding model, a meeting store and history in the temporary home) with a
// user signed in against the fake cloud, which answers the questions asked; projects run on the
// real meeting store of a capture host. Canned answers stay only where the core can't be made
// to fail or to be busy on cue: an archive the database refuses ("disk full"), a search that
// fails ("index busy"), and "kb_indexing" answering true while a search finds nothing (a
// re-embedding pass and the question's own embedding share the one model, so holding one holds
// the other). The meetings list and the Notepad run on canned meetings.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, openWindow, screenshot, startHost, until, useBrowser } from './host';
import { DRAG_DROP_EVENT } from '../src/shell/drop';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  // The host ends cleanly, whatever its modes left running.
  if (host) expect(await host.stop()).toBe(0);
});

const SIGNED_IN = JSON.stringify({ authenticated: true, user: { userId: 'u1', email: 'ada@example.com', name: 'Ada' }, emailAccount: true });
const DAY = 86_400_000;
const now = FIXED_TIME.getTime();

// A host with the main window open. A cloud host has its user signed in for real; the others
// answer the sign-in state as signed in.
async function start(answers: [string, unknown][], options: { capture?: boolean; cloud?: boolean; kb?: boolean } = {}) {
  host = await startHost({ settings: { voiceOnboardingCompleted: true, cloudEnabled: true, cloudSheetSeen: true }, ...options });
  if (!options.cloud) await host.answer('get_auth_state', true, SIGNED_IN);
  for (const [command, value] of answers) await host.answer(command, true, value);
  main = await openWindow(browser(), host, 'main', undefined, { init: 'window.__QUILL_ANALYTICS_TEST__ = { flags: { answers: true } };' });
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
}

// Files in the temporary home, by name; their paths.
function files(entries: Record<string, string>): Record<string, string> {
  const dir = join(host.home, 'documents');
  mkdirSync(dir, { recursive: true });
  const paths: Record<string, string> = {};
  for (const [name, text] of Object.entries(entries)) {
    paths[name] = join(dir, name);
    writeFileSync(paths[name], text);
  }
  return paths;
}

type Doc = { id: number; name: string; status: string };
const documentList = async () => {
  const [ok, list] = await host.invoke<Doc[]>('kb_list');
  expect(ok).toBe(true);
  return list.map((d) => `${d.name} ${d.status}`).sort();
};

describe('the Knowledge page', () => {
  it('imports a drop with one refused file, runs the row actions and tries a question', async () => {
    await start([], { kb: true, cloud: true });
    const page = main.page;
    const paths = files({
      'policy.md': '# Access\n\nSingle sign-on (SSO) is required for every policy holder.\n',
      'handbook.md': '# Equipment\n\nThe policy covers laptops.\n',
      'notes.md': '# Offsite\n\nBring walking shoes.\n',
      'photo.png': '\x89PNG\r\n\x1a\n',
      'made-up.md': '# Never dropped\n\nThe page invented this path.\n',
    });
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Knowledge' }).click();
    const row = (name: string) => page.locator(`[role=row][data-doc="${name}"]`);
    const status = (name: string) => row(name).getByTestId('doc-status').textContent();

    // Files dragged over the window (as the shell reports them) light the drop zone; the drop
    // imports their paths. The embeddings are held back, so the documents stay "indexing"; the
    // picture fails as soon as it is read.
    await until(() => host.listens('main', DRAG_DROP_EVENT), 'the page to listen to drops');
    await host.post('/__test/drop', { kind: 'enter', x: 300, y: 200 });
    await expect.poll(() => page.getByTestId('drop-zone').getAttribute('data-dragging')).toBe('true');
    await host.holdIndexing(true);
    const dropped = [paths['photo.png'], paths['policy.md'], paths['handbook.md'], paths['notes.md']];
    await host.post('/__test/drop', { kind: 'drop', paths: dropped, x: 300, y: 200 });
    await page.getByText('Added 4 documents').waitFor();
    expect(await page.getByTestId('drop-zone').getAttribute('data-dragging')).toBe('false');
    await expect.poll(() => status('notes.md')).toBe('Indexing…');
    await expect.poll(() => status('photo.png')).toBe("Couldn't read: unsupported file type: .png");

    // A drop the shell never reported: the page hears of a path the core didn't hand out, sends
    // it, and the core refuses it.
    await host.emit(DRAG_DROP_EVENT, { paths: [paths['made-up.md']], position: { x: 300, y: 200 } });
    await page.getByText("made-up.md wasn't chosen in Quill, so it wasn't added.").waitFor();
    expect((await host.calls('kb_import')).map((c) => c.args)).toEqual([{ paths: dropped }, { paths: [paths['made-up.md']] }]);

    // Cancel on an indexing document deletes it at once; the others finish once let go.
    await row('notes.md').getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Document deleted').waitFor();
    await expect.poll(() => row('notes.md').count()).toBe(0);
    await host.holdIndexing(false);
    await expect.poll(() => status('policy.md')).toBe('Ready · 1 passage');
    await expect.poll(() => status('handbook.md')).toBe('Ready · 1 passage');
    expect(await documentList()).toEqual(['handbook.md ready', 'photo.png failed', 'policy.md ready']);

    // Try a question: hits grouped by source, the rarest word first and in bold.
    await page.getByPlaceholder('What is our SSO policy?').fill('What is our SSO policy?');
    await page.getByPlaceholder('What is our SSO policy?').press('Enter');
    await expect.poll(() => page.getByTestId('passage-group').count()).toBe(2);
    expect(await page.getByTestId('passage-group').first().textContent()).toBe(
      'policy.mdAccess Single sign-on (SSO) is required for every policy holder.',
    );
    expect(await page.getByTestId('passage-group').first().locator('b').allTextContents()).toEqual(['SSO', 'policy']);
    expect((await host.calls('kb_search')).at(-1)?.args).toEqual({ query: 'What is our SSO policy?', k: 5 });
    await screenshot(page, 'knowledge');

    // Archive runs at once and Restore brings the document back; Delete asks first.
    await row('policy.md').getByRole('button', { name: 'Archive' }).click();
    await page.getByText('Document archived').waitFor();
    await expect.poll(() => status('policy.md')).toBe('Archived, not searched');
    await row('policy.md').getByRole('button', { name: 'Restore' }).click();
    await page.getByText('Document restored').waitFor();
    await expect.poll(() => status('policy.md')).toBe('Ready · 1 passage');
    await row('photo.png').getByRole('button', { name: 'Delete' }).click();
    expect((await host.calls('kb_delete')).length).toBe(1);
    await row('photo.png').getByRole('button', { name: 'Delete for good' }).click();
    await expect.poll(() => row('photo.png').count()).toBe(0);
    expect(await documentList()).toEqual(['handbook.md ready', 'policy.md ready']);

    await host.answer('kb_archive', false, 'disk full');
    await row('policy.md').getByRole('button', { name: 'Archive' }).click();
    await page.getByText("Couldn't archive the document: disk full").waitFor();
    await host.answer('kb_archive', null);

    // Archived documents aren't searched: with both archived the question finds nothing.
    for (const name of ['policy.md', 'handbook.md']) {
      await row(name).getByRole('button', { name: 'Archive' }).click();
      await expect.poll(() => status(name)).toBe('Archived, not searched');
    }
    await page.getByPlaceholder('What is our SSO policy?').press('Enter');
    await page.getByText('Nothing in your documents matches that yet.').waitFor();
    await host.answer('kb_indexing', true, true);
    await page.getByPlaceholder('What is our SSO policy?').press('Enter');
    await page.getByText('Still indexing your documents on this computer. Try again in a moment.').waitFor();
    expect(main.consoleErrors).toEqual([]);
  });
});

describe('the search box', () => {
  it('opens on Ctrl+K, searches what the field holds, groups the results, and Enter opens or asks', async () => {
    await start([], { kb: true, cloud: true, capture: true });
    await host.note({
      title: 'Roadmap review',
      started_at: Date.now() - DAY,
      duration_ms: 1_800_000,
      lines: [{ stream: 'system', start_ms: 65_000, end_ms: 70_000, text: 'The launch slipped two weeks.' }],
    });
    const plan = files({ 'plan.md': '# Plan\n\nThe roadmap for 2026 starts with search.\n' })['plan.md'];
    // The document comes in as a drop on the main window would bring it.
    await host.post('/__test/drop', { kind: 'drop', paths: [plan], x: 10, y: 10 });
    expect(await host.invoke('kb_import', { paths: [plan] })).toEqual([true, []]);
    await until(async () => (await documentList()).includes('plan.md ready'), 'plan.md to be indexed');
    expect((await host.invoke('add_todo', { text: 'Update the roadmap deck' }))[0]).toBe(true);
    await host.dictation('Send the roadmap to Dana', Date.now());

    const page = main.page;
    await page.keyboard.press('Control+k');
    const box = page.getByRole('dialog', { name: 'Search' });
    await box.getByPlaceholder('Search meetings, documents, to-dos, dictations… or ask a question').waitFor();
    // One change of the field (the debounce itself is timed in the unit tables).
    await box.getByLabel('Search everything').fill('roadmap');
    await box.getByRole('group', { name: 'Dictations' }).waitFor();
    expect((await host.calls('search_everything')).map((c) => c.args)).toEqual([{ query: 'roadmap' }]);
    expect(await box.getByRole('group').evaluateAll((gs) => gs.map((g) => g.getAttribute('aria-label')))).toEqual(['Meetings', 'Documents', 'To-dos', 'Dictations']);
    expect(await box.getByRole('group', { name: 'Meetings' }).getByRole('option').textContent()).toContain('Roadmap review');
    expect(await box.getByRole('group', { name: 'Documents' }).getByRole('option').textContent()).toBe('Plan The roadmap for 2026 starts with search.plan.md');
    expect(await box.getByRole('group', { name: 'Documents' }).locator('b').textContent()).toBe('roadmap');
    expect(await box.getByRole('group', { name: 'To-dos' }).getByRole('option').textContent()).toContain('Update the roadmap deck');
    expect(await box.getByRole('group', { name: 'Dictations' }).getByRole('option').textContent()).toContain('Send the roadmap to Dana');
    await box.getByText('Ask “roadmap”').waitFor();
    await screenshot(page, 'search-box');

    // Enter without a question mark opens the selected row: the document opens Knowledge with
    // the text as its question, asked at once.
    await page.keyboard.press('ArrowDown');
    expect(await box.getByRole('option', { selected: true }).textContent()).toContain('plan.md');
    await page.keyboard.press('Enter');
    await expect.poll(() => box.count()).toBe(0);
    await page.locator('[data-page="knowledge"]').waitFor();
    expect(await page.getByPlaceholder('What is our SSO policy?').inputValue()).toBe('roadmap');
    await expect.poll(() => page.getByTestId('passage-group').first().textContent()).toBe('plan.mdPlan The roadmap for 2026 starts with search.');

    // With a question mark Enter asks the cloud with the matching passages; the answer shows
    // with its sources.
    await page.keyboard.press('Control+k');
    await page.keyboard.type('roadmap?');
    await page.keyboard.press('Enter');
    await box.getByRole('region', { name: 'Answer' }).waitFor();
    await box.getByTestId('ask-answer').getByText('Answer to: roadmap?').waitFor();
    await box.getByTestId('ask-answer').getByText('plan.md', { exact: false }).first().waitFor();
    const asked = (await host.cloudRequests()).filter((r) => r.path === '/v1/notes/ask');
    expect(asked.length).toBe(1);
    const body = JSON.parse(asked[0].body) as { question: string; passages: { source: string; text: string }[] };
    expect(body.question).toBe('roadmap?');
    expect(body.passages.map((p) => p.source)).toContain('plan.md');
    await page.keyboard.press('Escape');
    await expect.poll(() => box.count()).toBe(0);

    // A failed search says so until the text changes.
    await host.answer('search_everything', false, 'index busy');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('budget');
    await box.getByText("Couldn't search. Try again.").waitFor();
    await page.keyboard.press('Escape');
    expect(main.consoleErrors).toEqual([]);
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
        {
          notes: [
            meeting(1, 'Standup', now - 60 * 60_000, { duration_s: 59 }),
            meeting(2, 'Design review', now - 10 * 60 * 60_000, { speakers: 1 }),
            meeting(3, 'Weekly', now - 3 * DAY, { summary: ['Hiring', 'Offsite', 'We cut the Budget by 5%'] }),
            meeting(4, 'Kickoff', now - 20 * DAY, { status: 'failed' }),
            meeting(5, 'Planning', now - 2 * DAY, { status: 'prepared' }),
          ],
          next: null,
        },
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
    await expect.poll(() => groups.count()).toBe(5);
    // 08:00 today, 23:00 yesterday, 28 and 27 February by their weekdays, 10 February.
    expect(await groups.allTextContents()).toEqual(['Today', 'Yesterday', 'Saturday', 'Friday', 'February 2026']);
    const inGroup = (label: string) =>
      page.locator(`[data-meeting][data-group="${label}"]`).evaluateAll((ms) => ms.map((m) => m.getAttribute('data-meeting')));
    expect([await inGroup('Saturday'), await inGroup('Friday')]).toEqual([['5'], ['3']]);
    const detail = (id: number) => page.locator(`[data-meeting="${id}"]`).getByTestId('meeting-detail').textContent();
    expect(await detail(1)).toBe('3 speakers · <1 min');
    // The project tag comes with the projects' own read.
    await expect.poll(() => detail(2)).toBe('1 speaker · 30 min · Apollo');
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
    await page.getByTestId('live-view').getByRole('button', { name: 'Open side panel' }).click();
    await expect.poll(() => home.getAttribute('data-notepad')).toBe('true');
    await expect.poll(async () => (await host.calls('place_notepad')).map((c) => c.args.split)).toEqual([true, false]);
    expect(main.consoleErrors).toEqual([]);
  });
});
