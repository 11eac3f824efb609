// Every to-do rule that does not depend on a page: local days, the due phrase of a typed to-do,
// tabs and date buckets, labels, positions for reordering, owner names, the strip of earlier
// calls, where a to-do sits in a transcript, suggestion labels, history texts, filters, bulk
// change lists, the copy text and the row keys. Days are local calendar days "YYYY-MM-DD"; such
// texts compare as dates.

import { appLocale, dateFormat } from '../common/locale';

export interface Todo {
  id: number;
  note_id: number | null;
  note_title: string | null;
  note_started_at: number | null;
  source_index: number | null;
  text: string;
  owner: string;
  due_date: string | null;
  due_text: string | null;
  at_ms: number | null;
  notes: string;
  status: string;
  position: number;
  origin: string;
  created_at: number;
  completed_at: number | null;
  people: string[];
}

export interface Suggestion {
  id: number;
  todo_id: number;
  kind: 'done' | 'due' | 'focus' | string;
  reason: string;
  source_note_id: number | null;
  source_note_title: string | null;
  source_note_started_at: number | null;
  at_ms: number | null;
  created_at: number;
  due_date: string | null;
}

export interface TodoEvent {
  at: number;
  actor: string;
  kind: string;
  detail: Record<string, unknown> | null;
}

export interface Segment {
  start_ms: number;
  text: string;
}

export type TabId = 'mine' | 'waiting' | 'done';
export const TABS: [TabId, string][] = [
  ['mine', 'Mine'],
  ['waiting', 'Waiting on others'],
  ['done', 'Done'],
];

export type BucketId = 'overdue' | 'today' | 'week' | 'later' | 'none';
export const BUCKETS: [BucketId, string][] = [
  ['overdue', 'Overdue'],
  ['today', 'Today'],
  ['week', 'This week'],
  ['later', 'Later'],
  ['none', 'No date'],
];

const WEEKDAY_KEYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];

const STOP_WORDS = new Set(
  'about also been from have into just know like make need okay right some sure than that them then there they think this want what when will with would yeah your'.split(
    ' ',
  ),
);

// --- days -----------------------------------------------------------------------------------

const pad = (n: number) => String(n).padStart(2, '0');

export function dayKey(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function parseDay(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d);
}

export function addDays(day: string, n: number): string {
  const d = parseDay(day);
  d.setDate(d.getDate() + n);
  return dayKey(d);
}

// Monday 0 … Sunday 6.
function weekdayIndex(day: string): number {
  return (parseDay(day).getDay() + 6) % 7;
}

export function nextMonday(day: string): string {
  return addDays(day, 7 - weekdayIndex(day));
}

export function quickDates(today: string): [string, string][] {
  return [
    ['Today', today],
    ['Tomorrow', addDays(today, 1)],
    ['Next week', nextMonday(today)],
  ];
}

export function shortDate(ms: number): string {
  return dateFormat({ day: 'numeric', month: 'short' }).format(ms);
}

function weekdayName(date: Date): string {
  return dateFormat({ weekday: 'short' }).format(date);
}

// --- labels ---------------------------------------------------------------------------------

export function dueDateLabel(day: string, today: string): string {
  if (day === today) return 'Today';
  if (day === addDays(today, 1)) return 'Tomorrow';
  if (day > today && day < nextMonday(today)) return weekdayName(parseDay(day));
  return dateFormat({ day: 'numeric', month: 'short' }).format(parseDay(day));
}

export function dueLabel(todo: Todo, today: string): string {
  if (todo.due_date) return dueDateLabel(todo.due_date, today);
  return todo.due_text ?? '';
}

export function meetingLabel(todo: Todo): string {
  if (todo.note_id != null && todo.note_title != null && todo.note_started_at != null)
    return `${todo.note_title} · ${shortDate(todo.note_started_at)}`;
  if (todo.origin === 'meeting') return 'From a deleted note';
  return '';
}

export function speakerNumber(owner: string): number | null {
  const m = /^Speaker (\d+)$/.exec(owner.trim());
  return m ? Number(m[1]) : null;
}

export function callSuffix(s: Suggestion): string {
  if (s.source_note_id == null || s.source_note_started_at == null) return '';
  return ` · ${weekdayName(new Date(s.source_note_started_at))} call`;
}

export function doneSuggestion(suggestions: Suggestion[], todoId: number) {
  const s = suggestions.find((x) => x.kind === 'done' && x.todo_id === todoId);
  return s ? { suggestion: s, label: `Done? ${s.reason}${callSuffix(s)}` } : null;
}

export function dueSuggestion(suggestions: Suggestion[], todo: Todo, today: string) {
  if (todo.due_date || todo.due_text) return null;
  const s = suggestions.find((x) => x.kind === 'due' && x.todo_id === todo.id && x.due_date);
  return s
    ? { suggestion: s, label: `Due ${dueDateLabel(s.due_date!, today)}?${callSuffix(s)}` }
    : null;
}

export function eventText(event: TodoEvent, today: string): { who: string; text: string } {
  const who = event.actor === 'ai' ? 'Quill' : 'You';
  const d = event.detail ?? {};
  const to = d.to;
  const kind = typeof d.kind === 'string' ? d.kind : '';
  const reason = typeof d.reason === 'string' ? d.reason : '';
  let text: string;
  switch (event.kind) {
    case 'created':
      text = 'Added it from the call';
      break;
    case 'done':
      text = 'Ticked it';
      break;
    case 'reopened':
      text = 'Reopened it';
      break;
    case 'deleted':
      text = 'Deleted it';
      break;
    case 'edited':
      text = `Edited it to “${String(to ?? '')}”`;
      break;
    case 'owner':
      text = to === 'me' ? 'Took it on' : `Gave it to ${String(to ?? '')}`;
      break;
    case 'due':
      text = typeof to === 'string' ? `Set it due ${dueDateLabel(to, today)}` : 'Cleared the due date';
      break;
    case 'suggestion_accepted':
      text =
        kind === 'due' && typeof to === 'string'
          ? `Accepted Quill’s suggestion: due ${dueDateLabel(to, today)} (${reason})`
          : `Accepted Quill’s suggestion: ${kind} (${reason})`;
      break;
    case 'suggestion_dismissed':
      text = `Dismissed Quill’s suggestion: ${kind} (${reason})`;
      break;
    default:
      text = event.kind;
  }
  return { who, text };
}

// --- lists ----------------------------------------------------------------------------------

export function isMine(todo: Todo): boolean {
  return todo.owner.trim().toLowerCase() === 'me';
}

export function splitTabs(todos: Todo[]): Record<TabId, Todo[]> {
  const open = todos.filter((t) => t.status === 'open');
  return {
    mine: open.filter(isMine),
    waiting: open.filter((t) => !isMine(t)),
    done: todos
      .filter((t) => t.status === 'done')
      .sort((a, b) => (b.completed_at ?? 0) - (a.completed_at ?? 0)),
  };
}

// What an empty tab says. Mine sends the user to Start meeting only while a meeting started now
// would bring some: it can start (voice is there) and Cloud, which writes the action items, is
// on. Otherwise it offers the add field above the list.
export function emptyTabText(
  tab: TabId,
  view: { search: string; filtered: boolean; canStartMeeting: boolean; cloudEnabled: boolean },
): string {
  if (view.search) return `No to-dos match “${view.search}”.`;
  if (view.filtered) return 'No to-dos match these filters.';
  if (tab === 'waiting') return 'Nothing waiting on others.';
  if (tab === 'done') return 'Nothing done yet.';
  if (!view.cloudEnabled) return 'Action items from calls recorded with Cloud enabled land here. Add your own above.';
  if (!view.canStartMeeting) return 'Action items from your calls land here. Add your own above.';
  return 'Action items from your calls land here. Start a meeting to get some.';
}

export function dueBadgeCount(todos: Todo[], today: string): number {
  return todos.filter((t) => t.status === 'open' && isMine(t) && t.due_date && t.due_date <= today)
    .length;
}

export function bucketOf(due: string | null, today: string): BucketId {
  if (!due) return 'none';
  if (due < today) return 'overdue';
  if (due === today) return 'today';
  if (due < nextMonday(today)) return 'week';
  return 'later';
}

export function bucketize(
  todos: Todo[],
  today: string,
  exclude: Iterable<number> = [],
): Record<BucketId, Todo[]> {
  const skip = new Set(exclude);
  const out: Record<BucketId, Todo[]> = { overdue: [], today: [], week: [], later: [], none: [] };
  for (const t of todos) if (!skip.has(t.id)) out[bucketOf(t.due_date, today)].push(t);
  out.none.reverse();
  return out;
}

export function mineOrder(focus: Todo[], buckets: Record<BucketId, Todo[]>): number[] {
  const seen = new Set<number>();
  const out: number[] = [];
  const add = (t: Todo) => {
    if (seen.has(t.id)) return;
    seen.add(t.id);
    out.push(t.id);
  };
  focus.forEach(add);
  for (const [id] of BUCKETS) buckets[id].forEach(add);
  return out;
}

export function focusPicks(
  todos: Todo[],
  suggestions: Suggestion[],
  today: string,
): { todo: Todo; suggestion: Suggestion }[] {
  const byId = new Map(todos.map((t) => [t.id, t]));
  const out: { todo: Todo; suggestion: Suggestion }[] = [];
  for (const s of suggestions) {
    if (s.kind !== 'focus' || dayKey(new Date(s.created_at)) !== today) continue;
    const todo = byId.get(s.todo_id);
    if (!todo || todo.status !== 'open' || !isMine(todo)) continue;
    out.push({ todo, suggestion: s });
    if (out.length === 3) break;
  }
  return out;
}

// The new position of the to-do moved from index `from` to index `to` of `group` (as shown);
// null when nothing moves.
export function positionBetween(
  group: Todo[],
  from: number,
  to: number,
  newestFirst = false,
): number | null {
  let list = group;
  if (newestFirst) {
    list = [...group].reverse();
    from = list.length - 1 - from;
    to = list.length - 1 - to;
  }
  if (from === to || to < 0 || to > list.length - 1) return null;
  const rest = list.filter((_, i) => i !== from);
  const before = to - 1 >= 0 ? rest[to - 1]?.position : undefined;
  const after = rest[to]?.position;
  if (before === undefined && after === undefined) return null;
  if (before === undefined) return after! - 1;
  if (after === undefined) return before + 1;
  return (before + after) / 2;
}

export function todosForActionItems(count: number, todos: Todo[], noteId: number): (Todo | null)[] {
  return Array.from(
    { length: count },
    (_, i) => todos.find((t) => t.note_id === noteId && t.source_index === i) ?? null,
  );
}

export function meetingTodoCount(todos: Todo[], noteId: number): number {
  return todos.filter((t) => t.note_id === noteId && t.origin === 'meeting').length;
}

export function openTodoCount(todos: Todo[], noteId: number): number {
  return todos.filter((t) => t.note_id === noteId && t.status === 'open').length;
}

export function meetingDefaultTab(todos: Todo[], noteId: number): TabId {
  const tabs = splitTabs(todos.filter((t) => t.note_id === noteId));
  return TABS.find(([id]) => tabs[id].length > 0)?.[0] ?? 'mine';
}

export interface TodoFilter {
  query?: string;
  meeting?: number | null;
  person?: string;
  dated?: '' | 'yes' | 'no';
}

export function filterTodos(todos: Todo[], f: TodoFilter): Todo[] {
  const q = (f.query ?? '').trim().toLowerCase();
  const person = f.person ? normName(f.person) : '';
  return todos.filter((t) => {
    if (
      q &&
      !t.text.toLowerCase().includes(q) &&
      !t.notes.toLowerCase().includes(q) &&
      !(t.note_title ?? '').toLowerCase().includes(q)
    )
      return false;
    if (f.meeting != null && t.note_id !== f.meeting) return false;
    if (person && normName(t.owner) !== person && !t.people.some((p) => normName(p) === person))
      return false;
    if (f.dated && (t.due_date != null) !== (f.dated === 'yes')) return false;
    return true;
  });
}

export function tabForQuery(todos: Todo[], query: string, current: TabId): TabId {
  const tabs = splitTabs(filterTodos(todos, { query }));
  if (tabs[current].length > 0) return current;
  return TABS.find(([id]) => tabs[id].length > 0)?.[0] ?? current;
}

export interface Option {
  value: string;
  label: string;
  detail?: string;
}

export function filterOptions(todos: Todo[]): { meetings: Option[]; people: Option[]; dated: Option[] } {
  const firstOf = new Map<number, Todo>();
  for (const t of todos) if (t.note_id != null && !firstOf.has(t.note_id)) firstOf.set(t.note_id, t);
  const meetings = [...firstOf.values()].sort((a, b) => {
    const sa = a.note_started_at;
    const sb = b.note_started_at;
    if (sa !== sb) {
      if (sa == null) return 1;
      if (sb == null) return -1;
      return sb - sa;
    }
    return b.note_id! - a.note_id!;
  });
  const people = new Map<string, string>();
  for (const t of todos)
    for (const name of [t.owner, ...t.people]) {
      const n = normName(name);
      if (isPlaceholderOwner(n) || people.has(n)) continue;
      people.set(n, name.trim());
    }
  return {
    meetings: [
      { value: '', label: 'Any meeting' },
      ...meetings.map((t) => ({
        value: String(t.note_id),
        label: t.note_title ?? meetingLabel(t),
        ...(t.note_started_at != null ? { detail: shortDate(t.note_started_at) } : {}),
      })),
    ],
    people: [
      { value: '', label: 'Anyone' },
      ...[...people.values()]
        .sort((a, b) => a.localeCompare(b, appLocale()))
        .map((name) => ({ value: name, label: name })),
    ],
    dated: [
      { value: '', label: 'Any date' },
      { value: 'yes', label: 'Has date' },
      { value: 'no', label: 'No date' },
    ],
  };
}

export interface BulkChange<V> {
  apply: [number, V][];
  undo: [number, V][];
}

export function bulkStatus(selected: Todo[], mode: 'toggle' | 'deleted'): BulkChange<string> {
  const next =
    mode === 'deleted' ? 'deleted' : selected.every((t) => t.status === 'done') ? 'open' : 'done';
  return {
    apply: selected.map((t) => [t.id, next]),
    undo: selected.map((t) => [t.id, t.status]),
  };
}

export function bulkDue(selected: Todo[], day: string | null): BulkChange<string | null> {
  return {
    apply: selected.map((t) => [t.id, day]),
    undo: selected.map((t) => [t.id, t.due_date]),
  };
}

export function selectRange(ids: number[], anchor: number | null, id: number): number[] {
  const a = anchor == null ? -1 : ids.indexOf(anchor);
  const b = ids.indexOf(id);
  if (a < 0 || b < 0) return [id];
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
}

export function copyText(todos: Todo[], today: string): string {
  return todos
    .map((t) => {
      const extras = [isMine(t) ? '' : t.owner, dueLabel(t, today)].filter((x) => x !== '');
      return `- ${t.text}${extras.length ? ` (${extras.join(', ')})` : ''}`;
    })
    .join('\n');
}

export type RowAction = 'edit' | 'up' | 'down' | 'snooze' | 'due' | null;

export function rowKeyAction(
  e: { key: string; metaKey: boolean; ctrlKey: boolean },
  isMac: boolean,
): RowAction {
  if (e.key === 'Enter') return 'edit';
  const command = isMac ? e.metaKey : e.ctrlKey;
  if (command) {
    if (e.key === 'ArrowUp') return 'up';
    if (e.key === 'ArrowDown') return 'down';
    return null;
  }
  if (e.metaKey || e.ctrlKey) return null;
  if (e.key === 's') return 'snooze';
  if (e.key === 'd') return 'due';
  return null;
}

// --- names and calls ------------------------------------------------------------------------

export function normName(name: string): string {
  return name.trim().toLowerCase().replace(/\s+/gu, ' ');
}

export function isPlaceholderOwner(normalised: string): boolean {
  return ['', 'me', 'you', 'them', 'larkwell'].includes(normalised) || /^speaker \d+$/.test(normalised);
}

export function namesMatch(a: string, b: string): boolean {
  const x = normName(a);
  const y = normName(b);
  if (isPlaceholderOwner(x) || isPlaceholderOwner(y)) return false;
  return x === y || y.startsWith(`${x} `) || x.startsWith(`${y} `);
}

export function matchPeople(names: string[], query: string): string[] {
  const q = normName(query);
  return names.filter((n) => !isPlaceholderOwner(normName(n)) && normName(n).includes(q));
}

export function peopleForCall(
  detected: string[],
  picked: string[],
  elapsedMs: number,
  dismissed: boolean,
): { people: string[]; ask: boolean } {
  if (dismissed) return { people: [], ask: false };
  if (detected.length > 0) return { people: detected, ask: false };
  return { people: picked, ask: elapsedMs >= 30_000 };
}

export function callHistoryStrip(
  todos: Todo[],
  people: string[],
  noteId: number | null,
  since: number,
): { label: string; todos: Todo[] } | null {
  const matched = new Set<string>();
  const kept: Todo[] = [];
  for (const t of todos) {
    if (t.note_id === noteId && noteId != null) continue;
    if (t.status !== 'open' && (t.completed_at ?? 0) < since) continue;
    let hit = false;
    for (const p of people)
      if (namesMatch(p, t.owner) || t.people.some((q) => namesMatch(p, q))) {
        matched.add(p);
        hit = true;
      }
    if (hit) kept.push(t);
  }
  if (kept.length === 0) return null;
  const meetings = new Set(kept.map((t) => t.note_id ?? 'none'));
  const open = kept.filter((t) => t.status === 'open').length;
  const firsts = people.filter((p) => matched.has(p)).map((p) => p.trim().split(/\s+/u)[0]);
  const names =
    firsts.length <= 2
      ? firsts.join(' and ')
      : `${firsts[0]}, ${firsts[1]} and ${firsts.length - 2} more`;
  const label =
    meetings.size === 1
      ? `${open} open from your last call with ${names}`
      : `${open} open from your calls with ${names}`;
  return { label, todos: kept };
}

// --- transcript -----------------------------------------------------------------------------

const WEEKDAY_NAMES = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
const MONTH_NAMES = [
  'january', 'february', 'march', 'april', 'june', 'july', 'august', 'september', 'october',
  'november', 'december',
];

function words(text: string): string[] {
  return text.match(/[\p{L}\p{N}]+/gu) ?? [];
}

export function locateInTranscript(todo: Todo, segments: Segment[]): number | null {
  if (segments.length === 0) return null;
  if (todo.at_ms != null) {
    let found: Segment | null = null;
    for (const s of segments) if (s.start_ms <= todo.at_ms) found = s;
    return (found ?? segments[0]).start_ms;
  }
  const all = words(todo.text);
  const keys = new Set(
    all.map((w) => w.toLowerCase()).filter((w) => [...w].length >= 4 && !STOP_WORDS.has(w)),
  );
  const names = new Set(
    all
      .slice(1)
      .filter((w) => /^\p{Lu}/u.test(w) && [...w].length >= 3)
      .map((w) => w.toLowerCase())
      .filter((w) => !WEEKDAY_NAMES.includes(w) && !MONTH_NAMES.includes(w)),
  );
  const scored = segments.map((s) => {
    const seg = words(s.text).map((w) => w.toLowerCase());
    let score = 0;
    for (const w of seg) {
      if (keys.has(w)) score += 1;
      if (names.has(w)) score += 1;
    }
    return { s, score };
  });
  scored.sort((a, b) => b.score - a.score);
  const best = scored[0];
  const second = scored[1]?.score ?? 0;
  return best.score >= 2 && best.score > second ? best.s.start_ms : null;
}

// --- due phrase -----------------------------------------------------------------------------

const SHORT_DAYS =
  'monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|tues|weds|thu|thur|thurs|fri';
const LONG_DAYS = `${SHORT_DAYS}|wed|sat|sun`;
const PHRASE = new RegExp(
  `\\s(?:(?:(?:by|due)\\s+)?(today|tomorrow|next week)|(?:by|on|due)\\s+(next\\s+)?(${LONG_DAYS})|next\\s+(${LONG_DAYS})|(${SHORT_DAYS}))$`,
  'i',
);

export function parseDuePhrase(input: string, today: string): { text: string; due: string | null } {
  const text = input.trim();
  const m = PHRASE.exec(text);
  if (!m) return { text, due: null };
  const rest = text.slice(0, m.index).trim();
  if (!rest) return { text, due: null };
  const [, word, nextAfterLead, dayAfterLead, dayAfterNext, dayAlone] = m;
  let due: string;
  if (word) {
    const w = word.toLowerCase();
    due = w === 'today' ? today : w === 'tomorrow' ? addDays(today, 1) : nextMonday(today);
  } else {
    const name = (dayAfterLead ?? dayAfterNext ?? dayAlone)!;
    const d = WEEKDAY_KEYS.indexOf(name.slice(0, 3).toLowerCase());
    const next = Boolean(nextAfterLead) || Boolean(dayAfterNext);
    due = next
      ? addDays(nextMonday(today), d)
      : addDays(today, ((d - weekdayIndex(today) + 6) % 7) + 1);
  }
  return { text: rest, due };
}
