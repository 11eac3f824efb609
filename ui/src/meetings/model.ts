// The main window's one model of meetings: the list, the meeting open in the note view and the
// live recording with its transcript, typed notes and status. It is the only caller of the
// recording commands; the views read its state and call its operations. The recording runs in
// the core; this mirrors the core's events.
import { PagedReads, pageOf } from '../common/pagedReads';
import type { Notice } from '../common/notices';
import { sentence } from '../common/notices';
import { type Line, type Partials, mergePartial } from './transcript';

export interface Status {
  ms: number;
  paused: boolean;
  mic_muted: boolean;
  mic: number;
  system: number;
  catching_up: boolean;
  countdown: number | null;
  limit_warning: number | null;
  undo: boolean;
  extend: boolean;
  them_silent: boolean;
  mic_dead: 'still' | 'silent' | null;
  zoom_access: boolean;
  save_failures: number;
  audio_unsaved: boolean;
  // Why nothing more can be saved (a newer Quill changed the saved meetings), in the core's words.
  save_refused: string | null;
  transcribe_panics: number;
  people: string[];
}

export const DEFAULT_STATUS: Status = {
  ms: 0,
  paused: false,
  mic_muted: false,
  mic: 0,
  system: 0,
  catching_up: false,
  countdown: null,
  limit_warning: null,
  undo: true,
  extend: true,
  them_silent: false,
  mic_dead: null,
  zoom_access: false,
  save_failures: 0,
  audio_unsaved: false,
  save_refused: null,
  transcribe_panics: 0,
  people: [],
};

export interface NoteRecord {
  id: number;
  title?: string;
  status?: string;
  cleanup_mode?: string | null;
  thoughts?: string | null;
  segments?: Line[];
  [key: string]: unknown;
}

// Which meetings the list reads: the store keeps those whose title or summary holds `search`
// (trimmed, lower-cased) and, with a project, only that project's.
export interface ListQuery {
  search: string;
  project: number | null;
}

export interface MeetingsState {
  // The list's rows read so far, newest first: its first pages, more as the user scrolls.
  notes: Record<string, unknown>[];
  load: 'loading' | 'ready' | 'error';
  listQuery: ListQuery;
  // Where the next page starts; null once every row is read.
  next: string | null;
  // Whether the store holds a meeting other than the one recording, whatever the query keeps;
  // and, with a project chosen, whether that project has one, whatever the search.
  hasMeetings: boolean;
  projectHasMeetings: boolean;
  // Counts the reads of the list from its top (a change of the meetings, or of the query).
  listVersion: number;
  recording: boolean;
  memo: boolean;
  busy: boolean;
  starting: boolean;
  startTimes: { mic: number; engine: number };
  lines: Line[];
  partials: Partials;
  status: Status;
  elapsed: number;
  liveNote: { id: number; cleanup_mode: string | null } | null;
  title: string;
  thoughts: string;
  answersOn: boolean;
  open: NoteRecord | null;
}

type Unlisten = () => void;

export interface ModelDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: { payload: T }) => void): Promise<Unlisten>;
  notify(notice: Notice): void;
  // Takes a notice shown with an id off the screen.
  dismiss(id: string): void;
  log(message: string, error?: unknown): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  // The web view's own clipboard, the second way of copying.
  webCopy(text: string): Promise<void>;
  // Asks for sign-in with a reason (the sign-in gate).
  askForSignIn(reason: string): void;
  // The web view came back online.
  onOnline(fn: () => void): Unlisten;
}

export interface ModelInputs {
  chosen: string; // the setting "microphone"
  localOnly: boolean; // Cloud is off
  signedIn: boolean;
}

// The notice of a failed start, taken down by the next start that succeeds.
export const START_FAILED_NOTICE = 'start-failed';
// The core's notices about the recording ("notes-notice"): each newer one takes the place of the
// one before, so "System audio is back" replaces "System audio stopped".
export const NOTES_NOTICE = 'notes-notice';

// Rows a page of the list asks for: several screens, so scrolling asks seldom.
export const LIST_PAGE = 100;
// The most rows a read of the list from its top asks for again (what the user had scrolled to).
export const LIST_REREAD_MAX = 2_000;

export const THOUGHTS_DELAY_MS = 1_000;
export const FRESH_MS = 1_200;

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// The copy rule: the core's clipboard first, the web view's second.
export async function copyWithFallback(deps: Pick<ModelDeps, 'invoke' | 'webCopy' | 'log'>, text: string) {
  try {
    await deps.invoke('copy_text', { text });
    return;
  } catch (first) {
    try {
      await deps.webCopy(text);
      return;
    } catch (second) {
      const message = `native: ${errorText(first)}; web: ${errorText(second)}`;
      deps.log(`copy failed (${message})`);
      throw new Error(message);
    }
  }
}

// The text after the last "->" of a dictionary proposal, trimmed.
export function writtenForm(proposal: string): string {
  const at = proposal.lastIndexOf('->');
  return (at >= 0 ? proposal.slice(at + 2) : proposal).trim();
}

export class MeetingsModel {
  state: MeetingsState = {
    notes: [],
    load: 'loading',
    listQuery: { search: '', project: null },
    next: null,
    hasMeetings: false,
    projectHasMeetings: false,
    listVersion: 0,
    recording: false,
    memo: false,
    busy: false,
    starting: false,
    startTimes: { mic: 0, engine: 0 },
    lines: [],
    partials: {},
    status: DEFAULT_STATUS,
    elapsed: 0,
    liveNote: null,
    title: '',
    thoughts: '',
    answersOn: false,
    open: null,
  };

  private listeners = new Set<() => void>();
  private stops: Promise<Unlisten>[] = [];
  private offline: Unlisten | null = null;
  private everRead = false;
  private listReads = new PagedReads(LIST_PAGE, LIST_REREAD_MAX);
  private askedOpen: number | null = null;
  private liveId: number | null = null;
  private lastMs = 0;
  private pendingSave: { noteId: number; text: string } | null = null;
  private saveTimer: unknown = null;
  private saving: Promise<void> = Promise.resolve();
  private undoing: number | null = null;
  private memoStops: Promise<Unlisten>[] = [];
  private freshTimers = new Set<unknown>();

  constructor(
    private deps: ModelDeps,
    private inputs: ModelInputs,
  ) {}

  // ---- wiring ----------------------------------------------------------------------------

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<MeetingsState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((f) => f());
  }

  setInputs(inputs: ModelInputs) {
    const signedInChanged = inputs.signedIn !== this.inputs.signedIn;
    this.inputs = inputs;
    if (signedInChanged) this.processQueued();
  }

  mount() {
    const d = this.deps;
    const on = <T>(event: string, fn: (payload: T) => void) =>
      this.stops.push(d.listen<T>(event, (e) => fn(e.payload)));
    on<Status>('notes_status', (s) => {
      const status = { ...DEFAULT_STATUS, ...s };
      this.lastMs = status.ms;
      this.set({ status, elapsed: Math.floor(status.ms / 1000) });
    });
    on<Line>('transcript_segment', (line) => {
      if (!line || line.note_id !== this.liveId) return;
      const partials = { ...this.state.partials };
      delete partials[line.stream as 'mic' | 'system'];
      this.set({ lines: [...this.state.lines, line], partials });
    });
    on<{ note_id: number; stream: 'mic' | 'system'; start_ms: number; text: string }>('transcript_partial', (p) => {
      if (!p || p.note_id !== this.liveId) return;
      const merged = mergePartial(this.state.partials[p.stream], p.text, p.start_ms, this.lastMs);
      if (merged === this.state.partials[p.stream]) return;
      this.set({ partials: { ...this.state.partials, [p.stream]: merged } });
    });
    on<{ note_id: number; id: number; text: string }>('segment_cleaned', (c) => {
      if (!c || c.note_id !== this.liveId) return;
      this.set({ lines: this.state.lines.map((l) => (l.id === c.id ? { ...l, text: c.text, fresh: true } : l)) });
      const t = d.setTimeout(() => {
        this.freshTimers.delete(t);
        this.set({ lines: this.state.lines.map((l) => (l.id === c.id ? { ...l, fresh: false } : l)) });
      }, FRESH_MS);
      this.freshTimers.add(t);
    });
    const updated = (id: unknown) => {
      void this.refresh();
      if (typeof id === 'number' && this.state.open?.id === id) void this.openNote(id);
    };
    on<number>('note_updated', updated);
    on<number>('note-finished', updated);
    on<number>('note-too-short', (id) => {
      if (id === this.undoing) return;
      d.notify({
        text: 'Recording too short, not saved',
        durationMs: 5_000,
        action: {
          label: 'Undo',
          run: () => void d.invoke('keep_short_note', { noteId: id }).catch(() => {}),
        },
      });
    });
    on('note-discarded', () => void this.refresh());
    on<string>('notes-notice', (text) => d.notify({ id: NOTES_NOTICE, text: String(text ?? ''), kind: 'error' }));
    on<number>('notes-failed', (id) => {
      void d
        .invoke<NoteRecord | null>('get_note', { id })
        .catch(() => null)
        .then((note) => {
          const title = note && typeof note.title === 'string' && note.title ? note.title : 'your meeting';
          d.notify({
            text: `Summary didn't finish for "${title}".`,
            durationMs: 15_000,
            action: { label: 'Retry', run: () => void this.regenerate(id) },
          });
        });
    });
    on('notes-stopped', () => void this.reset());
    on('quick-note-discarded', () => {
      void d.invoke('close_notes_mic').catch(() => {});
      this.set({ memo: false });
    });
    this.offline = d.onOnline(() => this.processQueued());
    this.processQueued();
    void this.refresh();
  }

  unmount() {
    this.stops.forEach((s) => void s.then((f) => f()));
    this.stops = [];
    this.stopMemoListeners();
    this.offline?.();
    if (this.saveTimer !== null) this.deps.clearTimeout(this.saveTimer);
    this.freshTimers.forEach((t) => this.deps.clearTimeout(t));
    if (this.state.recording || this.state.memo) void this.deps.invoke('close_notes_mic').catch(() => {});
  }

  private processQueued() {
    void this.deps.invoke('process_queued_notes').catch((e) => this.deps.log('process_queued_notes failed', e));
  }

  // ---- list and open meeting -------------------------------------------------------------

  // The list's query; a new one reads the list again from its top.
  setListQuery(query: ListQuery) {
    const now = this.state.listQuery;
    if (now.search === query.search && now.project === query.project) return;
    this.set({ listQuery: query });
    void this.refresh();
  }

  private readPage(args: Record<string, unknown>) {
    const q = this.state.listQuery;
    return this.deps.invoke('list_notes', { search: q.search, projectId: q.project, ...args }).then((reply) => pageOf(reply, 'notes'));
  }

  // The list from its top, as many rows as were read (a page at least), and what the empty list
  // says: whether there are meetings at all, or in the chosen project.
  async refresh() {
    const limit = this.listReads.topLimit(this.state.notes.length);
    const q = this.state.listQuery;
    const live = this.state.recording ? this.liveId : null;
    const read = async () => {
      const page = await this.readPage({ limit });
      const others = page.rows.some((n) => n.id !== live);
      const probe = async (args: Record<string, unknown>) => (await this.readPage({ limit: 1, leaveOut: live, ...args })).rows.length > 0;
      const filtered = q.search.trim() !== '' || q.project !== null;
      const hasMeetings = others || (filtered || page.next !== null ? await probe({ search: '', projectId: null }) : false);
      const projectHasMeetings = q.project === null ? hasMeetings : others || (q.search.trim() !== '' && (await probe({ search: '' })));
      return { page, hasMeetings, projectHasMeetings };
    };
    try {
      await this.listReads.top(read(), ({ page, hasMeetings, projectHasMeetings }, generation) => {
        this.everRead = true;
        this.listReads.held(page.rows.length, page.next);
        this.set({ notes: page.rows, next: page.next, hasMeetings, projectHasMeetings, load: 'ready', listVersion: generation });
      });
    } catch (e) {
      this.deps.log('list_notes failed', e);
      this.set({ load: this.everRead ? 'ready' : 'error' });
    }
  }

  // The list's next page, when there is one and none is on its way.
  async loadMore() {
    if (this.state.load !== 'ready') return;
    try {
      await this.listReads.more(
        this.state.next,
        (cursor) => this.readPage({ limit: LIST_PAGE, cursor }),
        (page) => {
          const notes = [...this.state.notes, ...page.rows];
          this.listReads.held(notes.length, page.next);
          this.set({ notes, next: page.next });
        },
      );
    } catch (e) {
      this.deps.log('list_notes failed', e);
    }
  }

  // The list's drawn rows end at row `drawn`: the pages far below them go (PagedReads.cut).
  keepTo(drawn: number) {
    const cut = this.listReads.cut(drawn);
    if (cut && cut.end < this.state.notes.length) this.set({ notes: this.state.notes.slice(0, cut.end), next: cut.next });
  }

  async openNote(id: number | null) {
    this.askedOpen = id;
    if (id === null) return this.set({ open: null });
    try {
      const note = await this.deps.invoke<NoteRecord>('get_note', { id });
      if (this.askedOpen !== id) return;
      this.set({ open: note });
    } catch (e) {
      if (this.askedOpen === id) this.deps.notify({ text: `Could not open the note: ${errorText(e)}`, kind: 'error' });
    }
  }

  // ---- start and stop --------------------------------------------------------------------

  async start(noteId?: number | null): Promise<boolean> {
    const d = this.deps;
    if (this.state.recording || this.state.busy || this.state.memo) return false;
    this.set({ answersOn: false, busy: true, starting: true });
    const t0 = d.now();
    const times = { mic: 0, engine: 0 };
    const timed = <T>(p: Promise<T>, key: 'mic' | 'engine') =>
      p.then(
        (v) => {
          times[key] = Math.round(d.now() - t0);
          return v;
        },
        (e) => {
          times[key] = Math.round(d.now() - t0);
          throw e;
        },
      );
    const [a, b] = await Promise.allSettled([
      timed(d.invoke('open_notes_mic', { chosen: this.inputs.chosen }), 'mic'),
      timed(d.invoke<number>('start_notes_recording', { localOnly: this.inputs.localOnly, noteId: noteId ?? null }), 'engine'),
    ]);
    this.set({ startTimes: times });
    let error: unknown = null;
    let ok = false;
    if (a.status === 'fulfilled' && b.status === 'fulfilled') {
      const id = b.value;
      this.liveId = id;
      this.lastMs = 0;
      this.set({ status: DEFAULT_STATUS, elapsed: 0, partials: {} });
      try {
        const note = await d.invoke<NoteRecord | null>('get_note', { id });
        this.set({
          lines: note?.segments ?? [],
          thoughts: note?.thoughts ?? '',
          title: note?.title ?? '',
          liveNote: { id, cleanup_mode: note?.cleanup_mode ?? null },
          recording: true,
        });
        ok = true;
      } catch (e) {
        void d.invoke('close_notes_mic').catch(() => {});
        this.undoing = id;
        this.liveId = null;
        await d.invoke('stop_notes_recording').catch(() => {});
        error = e;
      }
    } else if (a.status === 'fulfilled') {
      // The recorder refused: the microphone opened for it closes again.
      await d.invoke('close_notes_mic').catch(() => {});
      error = (b as PromiseRejectedResult).reason;
    } else if (b.status === 'fulfilled') {
      // The microphone failed: the recording that started is stopped, without a trace.
      this.undoing = b.value;
      await d.invoke('stop_notes_recording').catch(() => {});
      error = a.reason;
    } else {
      error = a.reason;
    }
    this.set({ busy: false, starting: false });
    if (ok) d.dismiss(START_FAILED_NOTICE);
    else d.notify({ id: START_FAILED_NOTICE, text: `Could not start recording: ${errorText(error)}`, kind: 'error' });
    return ok;
  }

  async stop() {
    const d = this.deps;
    if (!this.state.recording || this.state.busy) return;
    this.set({ busy: true });
    void d.invoke('close_notes_mic').catch(() => {});
    await this.flushThoughts();
    try {
      await d.invoke('stop_notes_recording');
    } catch (e) {
      d.notify({ text: `Could not save the note: ${errorText(e)}`, kind: 'error' });
    }
    await this.reset();
    this.set({ busy: false });
  }

  async reset() {
    await this.flushThoughts();
    void this.deps.invoke('close_notes_mic').catch(() => {});
    this.liveId = null;
    this.lastMs = 0;
    this.stopMemoListeners();
    this.set({
      recording: false,
      memo: false,
      answersOn: false,
      status: DEFAULT_STATUS,
      elapsed: 0,
      partials: {},
      liveNote: null,
    });
    void this.refresh();
  }

  // ---- recording controls ----------------------------------------------------------------

  private forward(cmd: string) {
    void this.deps.invoke(cmd).catch((e) => this.deps.log(`${cmd} failed`, e));
  }
  pause() {
    this.forward('pause_notes_recording');
  }
  resume() {
    this.forward('resume_notes_recording');
  }
  toggleMute() {
    this.forward('toggle_notes_mic_mute');
  }
  keepRecording() {
    this.forward('keep_notes_recording');
  }

  async reopenMicFromHint() {
    const d = this.deps;
    try {
      const opened = await d.invoke<boolean>('reopen_notes_mic', { chosen: this.inputs.chosen, force: true });
      if (opened === true) await d.invoke('notes_mic_reopened').catch((e) => d.log('notes_mic_reopened failed', e));
    } catch (e) {
      d.log('Notes: reopen mic failed', e);
    }
  }

  async bookmark() {
    try {
      await this.deps.invoke('bookmark_notes_recording');
      this.deps.notify({ text: 'Bookmark added', durationMs: 3_000 });
    } catch (e) {
      this.deps.notify({ text: `Could not add a bookmark: ${errorText(e)}`, kind: 'error' });
    }
  }

  setAnswersOn(on: boolean) {
    this.set({ answersOn: on });
  }

  // ---- quick note ------------------------------------------------------------------------

  private stopMemoListeners() {
    this.memoStops.forEach((s) => void s.then((f) => f()));
    this.memoStops = [];
  }

  async toggleQuickNote(otherLive: boolean) {
    const d = this.deps;
    if (this.state.busy) return;
    this.set({ busy: true });
    let openedHere = false;
    let keptOpen = false;
    try {
      if (this.state.memo) {
        await d.invoke('close_notes_mic').catch(() => {});
      } else if (!this.state.recording && !otherLive) {
        await d.invoke('open_notes_mic', { chosen: this.inputs.chosen });
        openedHere = true;
      }
      const answer = await d.invoke<unknown>('toggle_quick_note', { otherLive, localOnly: this.inputs.localOnly });
      if (openedHere && answer && typeof answer === 'object' && 'started' in answer) {
        keptOpen = true;
        this.set({ memo: true });
        this.memoStops.push(
          d.listen('quick-note-stop', () => void this.toggleQuickNote(false)),
          d.listen('quick-note-keep', () =>
            void d.invoke('keep_notes_recording').catch((e) => d.log('keep_notes_recording failed', e)),
          ),
        );
      } else {
        this.stopMemoListeners();
        this.set({ memo: false });
        if (answer && typeof answer === 'object' && 'stopped' in answer) void this.refresh();
      }
    } catch (e) {
      d.notify({ text: `Quick voice note failed: ${errorText(e)}`, kind: 'error' });
    } finally {
      if (openedHere && !keptOpen) await d.invoke('close_notes_mic').catch(() => {});
      this.set({ busy: false });
    }
  }

  // ---- typed notes -----------------------------------------------------------------------

  typeThoughts(text: string) {
    this.set({ thoughts: text });
    if (this.liveId === null) return;
    this.pendingSave = { noteId: this.liveId, text };
    if (this.saveTimer !== null) this.deps.clearTimeout(this.saveTimer);
    this.saveTimer = this.deps.setTimeout(() => void this.flushThoughts(), THOUGHTS_DELAY_MS);
  }

  // Sends the pending save; resolves once every save started so far has been answered, so a
  // stop that follows never overtakes a save already on its way (one started by a blur).
  async flushThoughts() {
    if (this.saveTimer !== null) this.deps.clearTimeout(this.saveTimer);
    this.saveTimer = null;
    const save = this.pendingSave;
    this.pendingSave = null;
    if (save) {
      const before = this.saving;
      this.saving = (async () => {
        await before;
        try {
          await this.deps.invoke('save_note_thoughts', save);
        } catch (e) {
          this.deps.notify({ text: `Could not save your thoughts: ${errorText(e)}`, kind: 'error' });
        }
      })();
    }
    await this.saving;
  }

  async editThoughts(noteId: number, text: string) {
    try {
      await this.deps.invoke('save_note_thoughts', { noteId, text });
      const trimmed = text.trim();
      if (this.state.open?.id === noteId) this.set({ open: { ...this.state.open, thoughts: trimmed || null } });
    } catch (e) {
      this.deps.notify({ text: `Could not save your thoughts: ${errorText(e)}`, kind: 'error' });
    }
  }

  // ---- meeting operations ----------------------------------------------------------------

  async renameNote(noteId: number, title: string) {
    const t = title.trim();
    const patch: Partial<MeetingsState> = {};
    if (this.liveId === noteId) patch.title = t;
    if (this.state.open?.id === noteId) patch.open = { ...this.state.open, title: t };
    this.set(patch);
    try {
      await this.deps.invoke('rename_note', { noteId, title: t });
    } catch (e) {
      this.deps.notify({ text: `Could not rename the note: ${errorText(e)}`, kind: 'error' });
      if (this.state.open) void this.openNote(this.state.open.id);
    }
  }

  async regenerate(noteId: number) {
    if (!this.inputs.signedIn) return this.deps.askForSignIn('notes');
    try {
      await this.deps.invoke('finalize_note', { noteId });
    } catch (e) {
      this.deps.notify({ text: `Could not write the summary: ${sentence(errorText(e))}`, kind: 'error' });
    }
  }

  async writeWithCloud(noteId: number) {
    if (!this.inputs.signedIn) return this.deps.askForSignIn('notes');
    try {
      await this.deps.invoke('write_notes_with_cloud', { noteId });
    } catch (e) {
      this.deps.notify({ text: `Could not write the notes: ${sentence(errorText(e))}`, kind: 'error' });
    }
  }

  async copyMarkdown(noteId: number) {
    try {
      const text = await this.deps.invoke<string | null>('note_markdown', { noteId });
      if (!text) return this.deps.notify({ text: 'This note has no notes to copy yet.' });
      await copyWithFallback(this.deps, text);
      this.deps.notify({ text: 'Copied as Markdown', durationMs: 3_000 });
    } catch (e) {
      this.deps.notify({ text: `Could not copy: ${errorText(e)}`, kind: 'error' });
    }
  }

  async exportMarkdown(noteId: number) {
    try {
      const path = await this.deps.invoke<string>('export_note_markdown', { noteId });
      this.deps.notify({ text: `Saved to ${path}` });
    } catch (e) {
      this.deps.notify({ text: `Could not export: ${errorText(e)}`, kind: 'error' });
    }
  }

  async deleteNote(noteId: number, keepTodos = true) {
    try {
      await this.deps.invoke('delete_note', { noteId, keepTodos });
      if (this.state.open?.id === noteId) await this.openNote(null);
      void this.refresh();
    } catch (e) {
      this.deps.notify({ text: `Could not delete the note: ${errorText(e)}`, kind: 'error' });
    }
  }

  async editLine(lineId: number, text: string) {
    const d = this.deps;
    let proposal: unknown;
    try {
      proposal = await d.invoke<string | null>('edit_transcript_line', { id: lineId, text });
    } catch (e) {
      d.notify({ text: `Could not save the edit: ${errorText(e)}`, kind: 'error' });
      return;
    }
    const replace = (lines: Line[] | undefined) => lines?.map((l) => (l.id === lineId ? { ...l, text } : l));
    const patch: Partial<MeetingsState> = {};
    if (this.state.lines.some((l) => l.id === lineId)) patch.lines = replace(this.state.lines);
    const open = this.state.open;
    if (open) patch.open = { ...open, segments: replace(open.segments) };
    this.set(patch);
    // The meeting the line belongs to: the open one, or the live one for a live line.
    const noteId = open?.id ?? (patch.lines ? this.liveId : null);
    if (typeof proposal !== 'string' || !proposal || noteId === null || noteId === undefined) return;
    d.notify({
      id: 'dictionary-proposal',
      text: `Spell "${writtenForm(proposal)}" this way from now on?`,
      durationMs: 10_000,
      closable: true,
      action: {
        label: 'Add to dictionary',
        run: () =>
          void d
            .invoke('add_dictionary_word', { word: proposal, noteId })
            .then(
              () => {
                if (this.state.open?.id === noteId) void this.openNote(noteId);
              },
              (e) => d.notify({ text: `Couldn't add it to the dictionary: ${errorText(e)}`, kind: 'error' }),
            ),
      },
    });
  }

  async renameSpeakers(noteId: number, names: [number, string][]) {
    try {
      await this.deps.invoke('rename_speakers', { noteId, names });
    } catch (e) {
      this.deps.notify({ text: `Could not save the names: ${errorText(e)}`, kind: 'error' });
    }
  }
}
