// Live Answers during a recording: when it is on, the requests it sends (detected and typed
// questions, the latest question, regenerate, screen captures), the pager with pinning, and the
// driver that feeds question detection from the meetings model. One session per meetings model
// lives for the whole window, so detection and the answers outlast switching views.
import type { LiveAnswers } from '../app/settings/schema';
import { searchesPastMeetings } from '../app/settings/schema';
import type { Notice } from '../common/notices';
import { type DLine, type FireReport, type FiredQuestion, type Verdict, QuestionDetector } from './answersDetect';
import { words } from './answersText';
import type { MeetingsModel, MeetingsState } from './model';
import { who } from './transcript';

export interface Answer {
  asked_ms: number;
  speaker: string;
  question: string;
  answer: string;
  sources: { source: string; page?: number | null }[];
  mode: string;
}

// ---- pager -------------------------------------------------------------------------------

export interface Pager {
  answers: Answer[];
  page: number;
  pinned: boolean;
  seen: number;
}

export const EMPTY_PAGER: Pager = { answers: [], page: -1, pinned: false, seen: -1 };

// One entry per question time, in order of first arrival, the latest answer of each.
export function grouped(answers: Answer[]): Answer[] {
  const order: number[] = [];
  const byTime = new Map<number, Answer>();
  for (const a of answers) {
    if (!byTime.has(a.asked_ms)) order.push(a.asked_ms);
    byTime.set(a.asked_ms, a);
  }
  return order.map((t) => byTime.get(t)!);
}

export function addAnswer(p: Pager, a: Answer): Pager {
  const before = grouped(p.answers).length;
  const answers = [...p.answers, a];
  const count = grouped(answers).length;
  if (count === before || p.pinned) return { ...p, answers, page: Math.max(p.page, 0) };
  return { ...p, answers, page: count - 1, seen: Math.max(p.seen, count - 1) };
}

export function movePage(p: Pager, by: number): Pager {
  const last = grouped(p.answers).length - 1;
  if (last < 0) return p;
  const page = Math.min(last, Math.max(0, p.page + by));
  return { ...p, page, seen: Math.max(p.seen, page) };
}

export function togglePin(p: Pager): Pager {
  if (!p.pinned) return { ...p, pinned: true };
  const last = grouped(p.answers).length - 1;
  if (last > p.seen) return { ...p, pinned: false, page: last, seen: last };
  return { ...p, pinned: false };
}

export function counter(p: Pager): string {
  const n = grouped(p.answers).length;
  return n ? `${p.page + 1}/${n}` : '0/0';
}

export function unseen(p: Pager): boolean {
  return grouped(p.answers).length - 1 > p.seen;
}

// ---- requests ------------------------------------------------------------------------------

export const KEPT_AS_HEARD =
  "This note is kept as heard, so the call's transcript isn't sent. Type your question instead.";
export const STOPPED = 'Answers stopped. The recording carries on. Turn them back on any time.';
export const ANSWERS_MAX_MS = 120 * 60 * 1000;

export function answerOptions(la: LiveAnswers, instructions: string) {
  const chosen = la.documents ?? [];
  const opts: Record<string, unknown> = {
    meetingType: la.meetingType === 'general' ? null : la.meetingType,
    answerLength: la.answerLength,
    aiModel: la.aiModel,
    documents: la.documents,
    pastMeetings: searchesPastMeetings(la),
    facts: chosen.length === 0 ? 'best_effort' : la.facts,
  };
  const t = instructions.trim();
  if (t) opts.instructions = [...t].slice(0, 1_000).join('');
  return opts;
}

export function questionMode(answersSource: string, cleanupMode: string | null | undefined): string {
  return cleanupMode === 'cloud' ? answersSource : 'knowledge_ai';
}

// A streamed draft with an unclosed fence, made whole for display.
export function closeDraft(draft: string): string {
  const fences = draft.split('```').length - 1;
  if (fences % 2 === 0) return draft;
  const at = draft.lastIndexOf('```');
  const after = draft.slice(at + 3);
  if (after.includes('\n') && after.slice(after.indexOf('\n') + 1).trim()) return `${draft}\n\`\`\``;
  return draft.slice(0, at).trimEnd();
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return JSON.stringify(e);
}

// ---- the session ---------------------------------------------------------------------------

export interface PanelState extends Pager {
  on: boolean;
  stopped: boolean;
  shots: string[];
  analyzing: boolean;
  run: number;
  draft: string;
  draftMs: number;
  pending: string | null;
  permission: boolean;
}

export interface SessionContext {
  cloudEnabled: boolean;
  answersSource: string;
  liveAnswers: LiveAnswers;
  answerInstructions: string;
  answersAlwaysOn: boolean;
  openNotepadOnRecord: boolean;
  shortcuts: Record<string, string>;
  flags: { answers: boolean; jev: boolean };
}

export interface SessionDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (e: { payload: T }) => void): Promise<() => void>;
  notify(n: Notice): void;
  log(message: string, error?: unknown): void;
  wallNow(): number;
  storeFlag(key: string, value: string): void;
  showMain(): void;
  // Asks for (true) or withdraws (false) the Notepad strip.
  requestNotepad?(on: boolean): void;
}

const SHORTCUT_IDS = ['prevPage', 'nextPage', 'pinAnswer', 'regenerateAnswer', 'captureScreen'] as const;

export class AnswersSession {
  state: PanelState = {
    ...EMPTY_PAGER,
    on: false,
    stopped: false,
    shots: [],
    analyzing: false,
    run: 0,
    draft: '',
    draftMs: 0,
    pending: null,
    permission: false,
  };
  ctx: SessionContext | null = null;
  private listeners = new Set<() => void>();
  private detector: QuestionDetector;
  private ms = 0;
  private noteId: number | null = null;
  private cleanup: string | null = null;
  private recording = false;
  private linesSeen = 0;
  private lastLines: MeetingsState['lines'] = [];
  private lastPartial: string | null = null;
  private classifiedPartial: number | null = null;
  private gate = false;
  private endMs: number | null = null;
  private stops: Promise<() => void>[] = [];

  constructor(
    private model: MeetingsModel,
    private deps: SessionDeps,
  ) {
    this.detector = this.newDetector();
    model.subscribe(() => this.follow(model.state));
    this.stops.push(
      deps.listen<{ run: number; text: string }>('screen-answer', (e) => {
        const p = e.payload;
        if (p && this.state.analyzing && p.run === this.state.run) this.set({ draft: String(p.text ?? '') });
      }),
      deps.listen<string>('answer-shortcut', (e) => this.shortcut(String(e.payload))),
    );
    this.follow(model.state);
  }

  private newDetector() {
    return new QuestionDetector({
      now: () => this.ms,
      report: (r: FireReport) => void this.deps.invoke('log_question_fired', { fired: r }).catch(() => {}),
      log: (m) => this.deps.log(m),
    });
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<PanelState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((f) => f());
  }

  setContext(ctx: SessionContext) {
    const before = this.ctx;
    this.ctx = ctx;
    if (before?.cloudEnabled && !ctx.cloudEnabled && this.state.on) this.turnOff(false);
    if (this.state.on && before && JSON.stringify(before.shortcuts) !== JSON.stringify(ctx.shortcuts)) this.registerKeys(true);
    this.updateGate();
  }

  // ---- following the meetings model --------------------------------------------------------

  private follow(s: MeetingsState) {
    const id = s.recording ? (s.liveNote?.id ?? null) : null;
    if (s.recording && !this.recording) this.started();
    this.recording = s.recording;
    if (id !== this.noteId) this.meetingChanged(id, s.liveNote?.cleanup_mode ?? null);
    if (!s.recording) {
      if (this.state.on) this.turnOff(false);
      return;
    }
    if (s.status.ms !== this.ms) {
      this.ms = s.status.ms;
      this.fire(this.detector.tick());
      if (this.state.on && this.endMs !== null && this.ms >= this.endMs) this.expire();
    }
    if (s.lines !== this.lastLines) this.newLines(s.lines);
    const p = s.partials.system;
    const key = p ? `${p.speech_ms}:${p.text}` : null;
    if (p && key !== this.lastPartial) {
      this.lastPartial = key;
      this.newPartial({ stream: 'system', start_ms: p.speech_ms, end_ms: this.ms, text: p.text, who: 'Them' });
    }
    if (!p) this.lastPartial = null;
  }

  private started() {
    const c = this.ctx;
    if (c?.flags.answers && c.answersAlwaysOn) queueMicrotask(() => this.turnOn());
  }

  private meetingChanged(id: number | null, cleanup: string | null) {
    this.noteId = id;
    this.cleanup = cleanup;
    this.detector = this.newDetector();
    this.linesSeen = 0;
    this.lastLines = [];
    this.lastPartial = null;
    this.ms = 0;
    this.set({ ...EMPTY_PAGER, pending: null, stopped: false });
    this.updateGate();
    if (id === null) return;
    void this.deps
      .invoke<Answer[]>('list_answers', { noteId: id })
      .then((list) => {
        if (this.noteId !== id || !Array.isArray(list)) return;
        let p: Pager = { ...EMPTY_PAGER };
        for (const a of list) p = addAnswer(p, a);
        this.set(p);
      })
      .catch(() => {});
  }

  private verdicts(): boolean {
    return !!this.ctx?.flags.jev && this.state.on && this.noteId !== null && this.cleanup === 'cloud';
  }

  private updateGate() {
    const now = this.verdicts();
    const key = now ? this.noteId : null;
    if (now && (!this.gate || key !== this.gateNote)) void this.deps.invoke('warm_questions', { noteId: this.noteId }).catch(() => {});
    this.gate = now;
    this.gateNote = key;
  }
  private gateNote: number | null = null;

  private newLines(lines: MeetingsState['lines']) {
    if (lines.length < this.linesSeen) this.linesSeen = 0;
    this.lastLines = lines;
    for (const l of lines.slice(this.linesSeen)) {
      const line: DLine = { stream: l.stream, start_ms: l.start_ms, end_ms: l.end_ms, text: l.text, who: who(l) };
      const expected = line.stream === 'system' && words(line.text).length >= 3 && this.verdicts();
      if (expected) this.detector.expect(line);
      this.fire(this.detector.push(line));
      if (expected) this.classify(line, false);
    }
    this.linesSeen = lines.length;
  }

  private newPartial(line: DLine) {
    const expected =
      line.start_ms !== this.classifiedPartial &&
      words(line.text).length >= 3 &&
      line.text.trim().endsWith('?') &&
      this.verdicts();
    if (expected) {
      this.classifiedPartial = line.start_ms;
      this.detector.expect(line);
    }
    this.fire(this.detector.partial(line));
    if (expected) this.classify(line, true);
  }

  private classify(line: DLine, partial: boolean) {
    const noteId = this.noteId;
    const args = this.detector.classifyArgs(line, partial);
    void this.deps
      .invoke<Verdict | null>('classify_question', { noteId, ...args })
      .catch(() => null)
      .then((v) => {
        if (this.noteId !== noteId) return;
        this.fire(this.detector.judge(line, v && typeof v === 'object' ? v : null));
      });
  }

  private fire(questions: FiredQuestion[]) {
    if (!this.state.on) return;
    for (const q of questions) void this.ask({ text: q.text, timeMs: q.time_ms, speaker: q.speaker, endMs: q.end_ms }, this.mode());
  }

  // ---- on and off ----------------------------------------------------------------------------

  mode(): string {
    return questionMode(this.ctx?.answersSource ?? 'knowledge_ai', this.cleanup);
  }

  turnOn(): boolean {
    if (!this.ctx?.cloudEnabled || this.noteId === null || this.state.on) return false;
    this.set({ on: true, stopped: false });
    this.model.setAnswersOn(true);
    this.endMs = this.ms + ANSWERS_MAX_MS;
    void this.deps.invoke('live_answers_started', { noteId: this.noteId }).catch((e) => this.deps.log(`live answers: ${errorText(e)}`));
    this.registerKeys(true);
    this.updateGate();
    return true;
  }

  // A recording started for answers (the call banner's "take notes with answers"): Live
  // Answers comes on with it when Cloud is on.
  async startWithAnswers(noteId?: number | null): Promise<boolean> {
    if (!(await this.model.start(noteId))) return false;
    const on = this.ctx?.cloudEnabled ? this.turnOn() : false;
    if (!this.ctx?.cloudEnabled) this.deps.notify({ text: 'Cloud is disabled: recording notes without Live Answers' });
    if (on || this.ctx?.openNotepadOnRecord) this.deps.requestNotepad?.(true);
    return true;
  }

  turnOff(byUser: boolean) {
    if (!this.state.on) return;
    this.clearShots();
    this.set({ on: false, stopped: byUser });
    this.model.setAnswersOn(false);
    this.endMs = null;
    this.registerKeys(false);
    this.updateGate();
  }

  private expire() {
    this.turnOff(false);
    if (!this.ctx?.openNotepadOnRecord) this.deps.requestNotepad?.(false);
    this.deps.showMain();
  }

  private registerKeys(on: boolean) {
    const sc = this.ctx?.shortcuts ?? {};
    const keys = on ? Object.fromEntries(SHORTCUT_IDS.map((id) => [id, sc[id] ?? ''])) : null;
    void this.deps
      .invoke('set_answer_shortcuts', { keys })
      .catch((e) => this.deps.notify({ text: errorText(e), kind: 'error' }));
  }

  private shortcut(name: string) {
    if (!this.state.on) return;
    if (name === 'prevPage') this.prev();
    else if (name === 'nextPage') this.next();
    else if (name === 'pinAnswer') this.pin();
    else if (name === 'regenerateAnswer') void this.latest();
    else if (name === 'captureScreen') void this.capture();
  }

  // ---- asking --------------------------------------------------------------------------------

  async ask(q: { text: string; timeMs: number; speaker: string; endMs: number }, mode: string) {
    const noteId = this.noteId;
    if (!this.state.on || noteId === null) return;
    const question = { ...q, firedMs: this.ms };
    const pending = q.text || 'the latest question';
    this.set({ pending });
    try {
      const a = await this.deps.invoke<Answer>('answer_question', {
        noteId,
        question,
        mode,
        options: answerOptions(this.ctx!.liveAnswers, this.ctx!.answerInstructions),
      });
      if (a && this.noteId === noteId) this.set(addAnswer(this.state, a));
    } catch (e) {
      this.deps.notify({ text: errorText(e), kind: 'error' });
    } finally {
      if (this.state.pending === pending) this.set({ pending: null });
    }
  }

  typed(text: string) {
    const t = text.trim();
    if (t) void this.ask({ text: t, timeMs: this.ms, speaker: 'You', endMs: this.ms }, this.mode());
  }

  async latest() {
    if (this.cleanup !== 'cloud') return this.deps.notify({ text: KEPT_AS_HEARD, kind: 'error' });
    await this.ask({ text: '', timeMs: this.ms, speaker: 'Them', endMs: this.ms }, 'last_60s');
  }

  async regenerate() {
    const a = this.shown();
    if (!a) return;
    if (a.mode === 'screen') return this.deps.notify({ text: 'Capture the screen again to analyze it again.' });
    if (a.mode !== 'knowledge_ai' && this.cleanup !== 'cloud') return this.deps.notify({ text: KEPT_AS_HEARD, kind: 'error' });
    await this.ask({ text: a.question, timeMs: a.asked_ms, speaker: a.speaker, endMs: a.asked_ms }, a.mode);
  }

  shown(): Answer | null {
    return grouped(this.state.answers)[this.state.page] ?? null;
  }

  prev() {
    this.set(movePage(this.state, -1));
  }
  next() {
    this.set(movePage(this.state, 1));
  }
  pin() {
    this.set(togglePin(this.state));
  }
  goTo(page: number) {
    this.set(movePage({ ...this.state, page }, 0));
  }

  // ---- screen captures -----------------------------------------------------------------------

  async capture() {
    if (this.state.analyzing) return;
    try {
      const shot = await this.deps.invoke<string>('capture_screen');
      this.set({ shots: [...this.state.shots, shot] });
    } catch (e) {
      const text = errorText(e);
      if (text === 'SCREEN_RECORDING_NEEDED') {
        this.deps.storeFlag('larkwell_screen_recording_needed', 'true');
        this.set({ permission: true });
      } else {
        this.deps.notify({ text: `Capture failed: ${text}`, kind: 'error' });
      }
    }
  }

  closePermission() {
    this.set({ permission: false });
  }

  async analyze() {
    const noteId = this.noteId;
    if (!this.state.shots.length || this.state.analyzing || noteId === null) return;
    const run = this.deps.wallNow();
    const timeMs = this.ms;
    const la = this.ctx!.liveAnswers;
    const opts = answerOptions(la, this.ctx!.answerInstructions);
    this.set({ run, analyzing: true, draft: '', draftMs: timeMs, pending: 'your screen' });
    try {
      const a = await this.deps.invoke<Answer>('answer_screen', {
        noteId,
        screenshots: this.state.shots,
        timeMs,
        run,
        facts: opts.facts,
        instructions: opts.instructions ?? null,
      });
      if (this.state.run !== run) return;
      this.set({ ...addAnswer(this.state, a), shots: [], analyzing: false, run: 0, draft: '' });
    } catch (e) {
      if (this.state.run !== run) return;
      this.set({ analyzing: false, run: 0, draft: '' });
      const text = errorText(e);
      if (text !== 'SCREEN_STOPPED') this.deps.notify({ text, kind: 'error' });
    } finally {
      if (this.state.pending === 'your screen') this.set({ pending: null });
    }
  }

  clearShots() {
    if (this.state.analyzing) void this.deps.invoke('cancel_screen_answer').catch(() => {});
    this.set({ shots: [], analyzing: false, run: 0, draft: '', pending: this.state.pending === 'your screen' ? null : this.state.pending });
  }

  // The view that shows screen answers went away.
  left() {
    void this.deps.invoke('cancel_screen_answer').catch(() => {});
  }
}

const sessions = new WeakMap<MeetingsModel, AnswersSession>();

export function answersSession(model: MeetingsModel, deps: () => SessionDeps): AnswersSession {
  let s = sessions.get(model);
  if (!s) {
    s = new AnswersSession(model, deps());
    sessions.set(model, s);
  }
  return s;
}

// ---- document choice -------------------------------------------------------------------------

export const MAX_DOCS = 5;

// The documents answers use: the stored choice of ready ones, or (none chosen, or none of the
// chosen still there) all ready documents, the first five when there are more.
export function effectiveDocs(chosen: string[] | null, ready: string[]): string[] {
  const valid = (chosen ?? []).filter((n) => ready.includes(n));
  return chosen && valid.length ? valid : ready.slice(0, MAX_DOCS);
}

// The choice after ticking or unticking `name`; a choice of every ready document is stored as
// null.
export function toggleDoc(chosen: string[] | null, ready: string[], name: string): string[] | null {
  const eff = effectiveDocs(chosen, ready);
  const next = eff.includes(name) ? eff.filter((n) => n !== name) : eff.length >= MAX_DOCS ? eff : [...eff, name];
  return next.length === ready.length && ready.every((n) => next.includes(n)) ? null : next;
}
