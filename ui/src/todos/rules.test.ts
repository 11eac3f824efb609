import { beforeAll, describe, expect, it } from 'vitest';

import {
  addDays,
  bucketize,
  bulkDue,
  bulkStatus,
  callHistoryStrip,
  copyText,
  dueDateLabel,
  emptyTabText,
  eventText,
  filterOptions,
  filterTodos,
  focusPicks,
  locateInTranscript,
  mineOrder,
  namesMatch,
  nextMonday,
  parseDuePhrase,
  positionBetween,
  rowKeyAction,
  selectRange,
  splitTabs,
  tabForQuery,
  type Suggestion,
  type Todo,
} from './rules';

beforeAll(() => {
  process.env.TZ = 'America/New_York';
});

let nextId = 1;
function todo(over: Partial<Todo> = {}): Todo {
  return {
    id: nextId++,
    note_id: null,
    note_title: null,
    note_started_at: null,
    source_index: null,
    text: 'something',
    owner: 'me',
    due_date: null,
    due_text: null,
    at_ms: null,
    notes: '',
    status: 'open',
    position: nextId,
    origin: 'manual',
    created_at: 0,
    completed_at: null,
    people: [],
    ...over,
  };
}

const WED = '2026-03-04';
const SUN = '2026-03-08';

describe('due phrases', () => {
  it.each([
    ['Send the deck fri', WED, 'Send the deck', '2026-03-06'],
    ['Call Ana by wed', WED, 'Call Ana', '2026-03-11'],
    ['Book room next tue', WED, 'Book room', '2026-03-10'],
    ['Renew due next week', WED, 'Renew', '2026-03-09'],
    ['Pay rent today', WED, 'Pay rent', WED],
    ['Pay rent by TOMORROW', WED, 'Pay rent', '2026-03-05'],
    ['fri', WED, 'fri', null],
    ['Meet Sat', WED, 'Meet Sat', null],
    ['Meet on Sat', WED, 'Meet', '2026-03-07'],
    ['Lunch with Sam on sun', SUN, 'Lunch with Sam', '2026-03-15'],
    ['Lunch with Sam next sun', SUN, 'Lunch with Sam', '2026-03-15'],
    ['Plan it wednesday', WED, 'Plan it', '2026-03-11'],
    ['Ship next fri', WED, 'Ship', '2026-03-13'],
    ['Renew due next  week', WED, 'Renew due next  week', null],
    ['Do it on tomorrow', WED, 'Do it on', '2026-03-05'],
    ['Prep the Thursday review thurs', WED, 'Prep the Thursday review', '2026-03-05'],
    ['Email Bo  by   Friday', WED, 'Email Bo', '2026-03-06'],
    ['Email Bo by Friday.', WED, 'Email Bo by Friday.', null],
    ['  spaced out   ', WED, 'spaced out', null],
  ])('%s on %s', (text, today, kept, due) => {
    expect(parseDuePhrase(text, today)).toEqual({ text: kept, due });
  });
});

describe('days and labels', () => {
  it('next Monday is one to seven days ahead, across a month end', () => {
    expect(nextMonday('2026-03-02')).toBe('2026-03-09'); // a Monday
    expect(nextMonday(SUN)).toBe('2026-03-09');
    expect(nextMonday('2026-03-31')).toBe('2026-04-06');
    expect(addDays('2026-03-08', -8)).toBe('2026-02-28');
  });

  it('labels today, tomorrow, this week by weekday and others by date', () => {
    expect(dueDateLabel(WED, WED)).toBe('Today');
    expect(dueDateLabel('2026-03-05', WED)).toBe('Tomorrow');
    const weekday = new Date(2026, 2, 7).toLocaleDateString(undefined, { weekday: 'short' });
    expect(dueDateLabel('2026-03-07', WED)).toBe(weekday);
    const dated = (d: Date) => d.toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
    // Yesterday and next Monday get the day and month, never a weekday.
    expect(dueDateLabel('2026-03-03', WED)).toBe(dated(new Date(2026, 2, 3)));
    expect(dueDateLabel('2026-03-09', WED)).toBe(dated(new Date(2026, 2, 9)));
  });
});

describe('tabs and buckets', () => {
  it('buckets mine by date, the undated newest first', () => {
    const a = todo({ due_date: '2026-03-01' });
    const b = todo({ due_date: WED });
    const c = todo({ due_date: '2026-03-08' });
    const d = todo({ due_date: '2026-03-09' });
    const e = todo();
    const f = todo();
    const buckets = bucketize([a, b, c, d, e, f], WED, [c.id]);
    expect(Object.fromEntries(Object.entries(buckets).map(([k, v]) => [k, v.map((t) => t.id)]))).toEqual({
      overdue: [a.id],
      today: [b.id],
      week: [],
      later: [d.id],
      none: [f.id, e.id],
    });
    expect(bucketize([c], WED).week.map((t) => t.id)).toEqual([c.id]);
    expect(mineOrder([f], buckets)).toEqual([f.id, a.id, b.id, d.id, e.id]);
  });

  it('splits mine, waiting and done (newest completion first)', () => {
    const mine = todo({ owner: ' Me ' });
    const theirs = todo({ owner: 'Dana' });
    const old = todo({ status: 'done', completed_at: 5 });
    const recent = todo({ status: 'done', completed_at: 9 });
    const never = todo({ status: 'done' });
    const tabs = splitTabs([mine, theirs, old, recent, never]);
    expect(tabs.mine).toEqual([mine]);
    expect(tabs.waiting).toEqual([theirs]);
    expect(tabs.done.map((t) => t.id)).toEqual([recent.id, old.id, never.id]);
  });

  it('a query matching only done to-dos opens Done', () => {
    const list = [todo({ text: 'budget' }), todo({ text: 'invoice', status: 'done' })];
    expect(tabForQuery(list, 'INVOICE', 'mine')).toBe('done');
    expect(tabForQuery(list, 'budget', 'waiting')).toBe('mine');
    expect(tabForQuery(list, 'nothing', 'waiting')).toBe('waiting');
  });

  it('focus picks are today’s, open and mine, three at most', () => {
    const today = new Date(2026, 2, 4, 9).getTime();
    const yesterday = new Date(2026, 2, 3, 23).getTime();
    const list = [1, 2, 3, 4, 5].map(() => todo());
    const done = todo({ status: 'done' });
    const sugg = (t: Todo, at: number, kind = 'focus'): Suggestion => ({
      id: t.id * 10,
      todo_id: t.id,
      kind,
      reason: 'r',
      source_note_id: null,
      source_note_title: null,
      source_note_started_at: null,
      at_ms: null,
      created_at: at,
      due_date: null,
    });
    const picks = focusPicks(
      [...list, done],
      [sugg(done, today), sugg(list[0], yesterday), sugg(list[1], today, 'due'), sugg(list[2], today),
        sugg(list[3], today), sugg(list[4], today), sugg(list[1], today)],
      WED,
    );
    expect(picks.map((p) => p.todo.id)).toEqual([list[2].id, list[3].id, list[4].id]);
  });
});

describe('empty tabs', () => {
  const can = { search: '', filtered: false, canStartMeeting: true, cloudEnabled: true };
  it.each<[string, Parameters<typeof emptyTabText>[0], Partial<typeof can>, string]>([
    ['a meeting would bring some', 'mine', {}, 'Action items from your calls land here. Start a meeting to get some.'],
    ['meetings can’t start', 'mine', { canStartMeeting: false }, 'Action items from your calls land here. Add your own above.'],
    ['Cloud is off', 'mine', { cloudEnabled: false }, 'Action items from calls recorded with Cloud enabled land here. Add your own above.'],
    ['Cloud off and no meetings', 'mine', { cloudEnabled: false, canStartMeeting: false }, 'Action items from calls recorded with Cloud enabled land here. Add your own above.'],
    ['waiting', 'waiting', { canStartMeeting: false }, 'Nothing waiting on others.'],
    ['done', 'done', {}, 'Nothing done yet.'],
    ['a search', 'mine', { search: 'deck', filtered: true }, 'No to-dos match “deck”.'],
    ['filters only', 'done', { filtered: true }, 'No to-dos match these filters.'],
  ])('%s', (_name, tab, view, text) => expect(emptyTabText(tab, { ...can, ...view })).toBe(text));
});

describe('positions', () => {
  const group = [todo({ position: 1 }), todo({ position: 2 }), todo({ position: 7.5 })];
  it.each([
    [0, 2, false, 8.5],
    [2, 0, false, 0],
    [0, 1, false, 4.75],
    [1, 1, false, null],
    [2, 3, false, null],
    [0, -1, false, null],
    // Shown reversed (newest first): the bottom row dragged to the top goes above the top row.
    [2, 0, true, 8.5],
    [0, 1, true, 1.5],
  ])('from %i to %i (reversed %s) gives %s', (from, to, reversed, position) => {
    const shown = reversed ? [...group].reverse() : group;
    expect(positionBetween(shown, from, to, reversed)).toBe(position);
  });
});

describe('names', () => {
  it.each([
    ['Dana', 'Dana Reyes', true],
    ['dana  reyes', ' Dana Reyes', true],
    ['Dana', 'Danal', false],
    ['Speaker 2', 'Speaker 2', false],
    ['me', 'me', false],
    ['Larkwell', 'Larkwell', false],
  ])('%s and %s: %s', (a, b, match) => {
    expect(namesMatch(a, b)).toBe(match);
  });

  it('the call strip counts open to-dos of matched people', () => {
    const one = todo({ note_id: 4, owner: 'Dana Reyes' });
    const two = todo({ note_id: 4, owner: 'me', people: ['Bo Li'] });
    const speaker = todo({ note_id: 5, owner: 'Speaker 2' });
    const ticked = todo({ note_id: 4, owner: 'Dana', status: 'done', completed_at: 50 });
    const current = todo({ note_id: 9, owner: 'Dana' });
    const strip = callHistoryStrip([one, two, speaker, ticked, current], ['Dana', 'Bo Li', 'Speaker 2'], 9, 40);
    expect(strip?.label).toBe('2 open from your last call with Dana and Bo');
    expect(strip?.todos.map((t) => t.id)).toEqual([one.id, two.id, ticked.id]);
    const other = todo({ note_id: 6, owner: 'Cy' });
    expect(callHistoryStrip([one, two, other], ['Dana', 'Bo', 'Cy'], null, 0)?.label).toBe(
      '3 open from your calls with Dana, Bo and 1 more',
    );
    expect(callHistoryStrip([speaker], ['Speaker 2'], null, 0)).toBeNull();
  });
});

describe('transcript location', () => {
  const segs = [
    { start_ms: 0, text: 'Hello everyone' },
    { start_ms: 5000, text: 'Priya will send the budget numbers' },
    { start_ms: 9000, text: 'budget is fine' },
  ];
  it.each([
    [{ at_ms: 6000 }, 5000],
    [{ at_ms: -1 }, 0],
    [{ text: 'Send budget numbers to Priya' }, 5000],
    [{ text: 'Check the budget' }, null], // one key word only
    [{ text: 'Hello' }, null],
  ])('%j sits at %s', (over, at) => {
    expect(locateInTranscript(todo(over), segs)).toBe(at);
  });
  it('a tie gives no moment, no segments none', () => {
    const tie = [
      { start_ms: 1, text: 'budget numbers' },
      { start_ms: 2, text: 'numbers budget' },
    ];
    expect(locateInTranscript(todo({ text: 'budget numbers' }), tie)).toBeNull();
    expect(locateInTranscript(todo({ at_ms: 3 }), [])).toBeNull();
  });
});

describe('bulk lists, selection, copy and keys', () => {
  it('bulk status toggles as a whole and keeps the undo', () => {
    const a = todo({ status: 'done' });
    const b = todo();
    expect(bulkStatus([a, b], 'toggle')).toEqual({
      apply: [[a.id, 'done'], [b.id, 'done']],
      undo: [[a.id, 'done'], [b.id, 'open']],
    });
    expect(bulkStatus([a], 'toggle').apply).toEqual([[a.id, 'open']]);
    expect(bulkStatus([a, b], 'deleted').apply).toEqual([[a.id, 'deleted'], [b.id, 'deleted']]);
    const c = todo({ due_date: WED });
    expect(bulkDue([b, c], null)).toEqual({ apply: [[b.id, null], [c.id, null]], undo: [[b.id, null], [c.id, WED]] });
  });

  it.each([
    [[1, 2, 3, 4], 3, 1, [1, 2, 3]],
    [[1, 2, 3, 4], 2, 4, [2, 3, 4]],
    [[1, 2, 3, 4], null, 2, [2]],
    [[1, 2, 3, 4], 9, 2, [2]],
  ])('range of %j from %s to %s', (ids, anchor, id, range) => {
    expect(selectRange(ids, anchor, id)).toEqual(range);
  });

  it('copies one line per to-do with its extras', () => {
    const text = copyText(
      [todo({ text: 'Ship', owner: 'Dana', due_date: WED }), todo({ text: 'Plan' }), todo({ text: 'Say', due_text: 'soon' })],
      WED,
    );
    expect(text).toBe('- Ship (Dana, Today)\n- Plan\n- Say (soon)');
  });

  it.each([
    [{ key: 'Enter', metaKey: false, ctrlKey: false }, false, 'edit'],
    [{ key: 'ArrowUp', metaKey: false, ctrlKey: true }, false, 'up'],
    [{ key: 'ArrowUp', metaKey: true, ctrlKey: false }, false, null],
    [{ key: 'ArrowDown', metaKey: true, ctrlKey: false }, true, 'down'],
    [{ key: 's', metaKey: false, ctrlKey: false }, false, 'snooze'],
    [{ key: 'd', metaKey: false, ctrlKey: true }, false, null],
    [{ key: 'd', metaKey: false, ctrlKey: false }, false, 'due'],
  ])('%j (mac %s) is %s', (e, mac, action) => {
    expect(rowKeyAction(e, mac)).toBe(action);
  });
});

describe('filters and history', () => {
  const a = todo({ text: 'Budget', note_id: 1, note_title: 'Sync', note_started_at: 100, owner: 'Dana', due_date: WED });
  const b = todo({ text: 'Deck', note_id: 2, note_title: 'Review', note_started_at: 200, people: ['Bo Li', 'Speaker 1'] });
  const c = todo({ text: 'Alone', notes: 'about the sync' });
  it.each([
    [{ query: ' sync ' }, [a, c]],
    [{ meeting: 2 }, [b]],
    [{ person: 'bo  li' }, [b]],
    [{ dated: 'yes' as const }, [a]],
    [{ dated: 'no' as const }, [b, c]],
  ])('%j', (f, kept) => {
    expect(filterTodos([a, b, c], f)).toEqual(kept);
  });
  it('offers meetings newest first and people without placeholders', () => {
    const o = filterOptions([a, b, c]);
    expect(o.meetings.map((m) => m.label)).toEqual(['Any meeting', 'Review', 'Sync']);
    expect(o.people.map((p) => p.label)).toEqual(['Anyone', 'Bo Li', 'Dana']);
    expect(o.dated.map((d) => d.value)).toEqual(['', 'yes', 'no']);
  });
  it.each([
    ['created', 'me', {}, 'You', 'Added it from the call'],
    ['owner', 'me', { to: 'me' }, 'You', 'Took it on'],
    ['owner', 'ai', { to: 'Dana' }, 'Quill', 'Gave it to Dana'],
    ['due', 'me', { to: null }, 'You', 'Cleared the due date'],
    ['due', 'me', { to: WED }, 'You', 'Set it due Today'],
    ['suggestion_accepted', 'me', { kind: 'due', to: '2026-03-05', reason: 'said so' }, 'You', 'Accepted Quill’s suggestion: due Tomorrow (said so)'],
    ['suggestion_dismissed', 'me', { kind: 'done', reason: 'shipped' }, 'You', 'Dismissed Quill’s suggestion: done (shipped)'],
    ['merged', 'me', {}, 'You', 'merged'],
  ])('%s by %s', (kind, actor, detail, who, text) => {
    expect(eventText({ at: 0, actor, kind, detail }, WED)).toEqual({ who, text });
  });
});
