// The search box: what it sends while the user types, which answers it keeps, the groups and
// rows it shows, and the ask state shared with the meetings list's own field.
import { type Piece, highlightExcerpt, queryWords } from '../knowledge/rules';
import { type Todo, meetingLabel, shortDate } from '../todos/rules';

export const SEARCH_DELAY_MS = 120;
export const SEARCH_FAILED = "Couldn't search. Try again.";
export const SIGN_IN_TO_ASK = 'Sign in to ask your meetings and documents a question. Showing matching meetings only.';
export const CLOUD_OFF_ASK = 'Cloud is disabled, so Ask is off. Showing matching meetings only.';

export interface MeetingHit {
  noteId: number;
  title: string;
  text?: string | null;
  startedAt: number;
  startMs?: number | null;
}
export interface DocumentHit {
  id: number;
  source: string;
  text: string;
  page?: number | null;
}
export interface DictationHit {
  id: number;
  at: number;
  text: string;
}
export interface SearchResult {
  meetings: MeetingHit[];
  documents: DocumentHit[];
  todos: Todo[];
  dictations: DictationHit[];
}

export type Target =
  | { page: 'meeting'; noteId: number; jump: { note_id: number; at_ms: number; text: string } | null }
  | { page: 'notes' | 'knowledge' | 'todos' | 'dictation'; query: string };

export interface Row {
  key: string;
  pieces: Piece[];
  meta: string;
  open: Target;
}
export interface Group {
  title: 'Meetings' | 'Documents' | 'To-dos' | 'Dictations';
  rows: Row[];
  all: Target;
}

// A moment in a recording: m:ss, or h:mm:ss from one hour on.
export function momentLabel(ms: number): string {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

export function buildGroups(result: SearchResult, input: string): Group[] {
  const words = queryWords(input);
  const groups: Group[] = [];
  const meetings = result.meetings.map((m, i): Row => {
    const passage = !!m.text;
    return {
      key: `m${i}`,
      pieces: passage ? highlightExcerpt(m.text!, words) : [{ text: m.title, bold: false }],
      meta: [passage ? m.title : null, shortDate(m.startedAt), m.startMs != null ? momentLabel(m.startMs) : null]
        .filter((x) => x != null && x !== '')
        .join(' · '),
      open: {
        page: 'meeting',
        noteId: m.noteId,
        jump: m.startMs != null ? { note_id: m.noteId, at_ms: m.startMs, text: '' } : null,
      },
    };
  });
  if (meetings.length) groups.push({ title: 'Meetings', rows: meetings, all: { page: 'notes', query: input } });
  const documents = result.documents.map(
    (d, i): Row => ({
      key: `d${i}`,
      pieces: highlightExcerpt(d.text, words),
      meta: d.page != null ? `${d.source} · p. ${d.page}` : d.source,
      open: { page: 'knowledge', query: input },
    }),
  );
  if (documents.length) groups.push({ title: 'Documents', rows: documents, all: { page: 'knowledge', query: input } });
  const todos = result.todos.map(
    (t, i): Row => ({
      key: `t${i}`,
      pieces: [{ text: t.text, bold: false }],
      meta: meetingLabel(t) || shortDate(t.created_at),
      open: { page: 'todos', query: t.text },
    }),
  );
  if (todos.length) groups.push({ title: 'To-dos', rows: todos, all: { page: 'todos', query: input } });
  const dictations = result.dictations.map(
    (d, i): Row => ({
      key: `x${i}`,
      pieces: highlightExcerpt(d.text, words),
      meta: shortDate(d.at),
      open: { page: 'dictation', query: d.text },
    }),
  );
  if (dictations.length) groups.push({ title: 'Dictations', rows: dictations, all: { page: 'dictation', query: input } });
  return groups;
}

export interface SearchDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  log(message: string, error?: unknown): void;
}

export interface SearchState {
  input: string;
  result: { query: string; value: SearchResult } | null;
  selected: number;
  failed: boolean;
}

// Typing: one search 120 ms after the last change; answers for an older text are dropped.
export class SearchBox {
  state: SearchState = { input: '', result: null, selected: 0, failed: false };
  private timer: unknown = null;
  private seq = 0;
  onChange: () => void = () => {};

  constructor(private deps: SearchDeps) {}

  private set(next: Partial<SearchState>) {
    this.state = { ...this.state, ...next };
    this.onChange();
  }

  type(input: string) {
    const before = this.state.input.trim();
    this.set({ input });
    const q = input.trim();
    if (q === before) return;
    const no = ++this.seq;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    this.set({ failed: false });
    if (!q) {
      this.set({ result: null, selected: 0 });
      return;
    }
    this.timer = this.deps.setTimeout(() => {
      this.timer = null;
      this.deps.invoke<SearchResult>('search_everything', { query: q }).then(
        (value) => {
          if (no === this.seq) this.set({ result: { query: q, value }, selected: 0 });
        },
        (e) => {
          if (no !== this.seq) return;
          this.deps.log('search_everything failed:', e);
          this.set({ result: null, failed: true });
        },
      );
    }, SEARCH_DELAY_MS);
  }

  // The groups of the answer to the current text, none for an older one.
  groups(): Group[] {
    const r = this.state.result;
    if (!r || r.query !== this.state.input.trim()) return [];
    return buildGroups(r.value, r.query);
  }

  select(i: number) {
    this.set({ selected: i });
  }

  dispose() {
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.seq++;
  }
}

export interface AskState {
  q: string;
  answer: string | null;
  sources: AskSource[];
  error: string | null;
}
export interface AskSource {
  source: string;
  page?: number | null;
  noteId?: number | null;
  startMs?: number | null;
}

export interface AskDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  signedIn(): boolean;
  cloudOn(): boolean;
  facts(): string;
}

// Asking all meetings and documents; an answer lands only while its question is still the one
// asked.
export class Asker {
  state: AskState | null = null;
  onChange: () => void = () => {};
  constructor(private deps: AskDeps) {}

  private set(s: AskState | null) {
    this.state = s;
    this.onChange();
  }

  ask(text: string) {
    const q = text.trim();
    if (!q) return;
    const s = this.state;
    if (s && s.q === q && s.answer === null && s.error === null) return;
    if (!this.deps.signedIn()) return this.set({ q, answer: null, sources: [], error: SIGN_IN_TO_ASK });
    if (!this.deps.cloudOn()) return this.set({ q, answer: null, sources: [], error: CLOUD_OFF_ASK });
    const asked: AskState = { q, answer: null, sources: [], error: null };
    this.set(asked);
    this.deps.invoke<{ answer: string; sources: AskSource[] }>('ask_meetings_question', { question: q, facts: this.deps.facts() }).then(
      (r) => {
        if (this.state === asked) this.set({ ...asked, answer: r?.answer ?? '', sources: r?.sources ?? [] });
      },
      (e) => {
        if (this.state === asked) this.set({ ...asked, error: typeof e === 'string' && e ? e : 'Something went wrong.' });
      },
    );
  }

  // Cloud came back on: a question refused for it is asked again.
  cloudTurnedOn() {
    const s = this.state;
    if (s?.error?.startsWith('Cloud is disabled')) {
      this.state = null;
      this.ask(s.q);
    }
  }

  clear() {
    this.set(null);
  }
}

export function sourceLabel(s: AskSource): string {
  if (s.noteId != null) return s.startMs != null ? `${s.source} · ${momentLabel(s.startMs)}` : s.source;
  return s.page != null ? `${s.source} · p. ${s.page}` : s.source;
}
