// The note view's rules: what the header offers for a meeting, which tabs it has and where it
// opens, what the summary says before there are notes, when the Ask box is off, speaker names
// as links, the Assign speakers rows, the delete question and "You said" of saved answers.
// Pure functions over the meeting record as "get_note" answers it.
import { LENGTH_UNKNOWN, dayAndTime, preparedFor } from './list';
import type { Line } from './transcript';
import { hue, who } from './transcript';

export interface Bullet {
  text: string;
  sub?: string[];
}
export interface ActionItem {
  text: string;
  owner?: string | null;
  due?: string | null;
}
export interface NotesOutput {
  type?: string;
  overview?: string;
  sections?: { heading: string; bullets: Bullet[] }[];
  summary?: string[];
  decisions?: string[];
  action_items?: ActionItem[];
  open_questions?: string[];
  highlights?: { at_ms: number; text: string }[];
}
export interface NoteLine extends Line {
  suggestion?: string | null;
}
export interface Note {
  id: number;
  title?: string;
  type?: string;
  status?: string;
  started_at?: number;
  duration_s?: number | null;
  planned_at?: number | null;
  cleanup_mode?: string | null;
  segments?: NoteLine[];
  thoughts?: string | null;
  notes?: NotesOutput | null;
}
export interface SavedAnswer {
  asked_ms: number;
  speaker?: string;
  question: string;
  answer: string;
  sources?: { source: string; page?: number | null }[];
  mode?: string;
}

export type TabId = 'summary' | 'transcript' | 'answers' | 'thoughts';

const TYPE_LABELS: Record<string, string> = {
  meeting: 'Meeting',
  one_on_one: '1:1',
  interview: 'Meeting',
  lecture: 'Lecture',
  memo: 'Quick voice note',
  other: 'Other',
};

export function typeLabel(type: string | undefined): string {
  if (!type) return '';
  return TYPE_LABELS[type] ?? type;
}

const lines = (note: Note) => (note.segments ?? []).filter((l) => l.text !== '[Resumed]');
export const hasLines = (note: Note) => lines(note).length > 0;
export const keptAsHeard = (note: Note) => note.cleanup_mode === 'local_only';
export const isCloudNote = (note: Note) => note.cleanup_mode === 'cloud';

function minutesSeconds(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The header's line under the title, with days and times as the meetings list writes them (the
// app's locale).
export function subtitle(note: Note): string {
  if (note.status === 'prepared') return note.planned_at == null ? 'Prepared' : preparedFor(note.planned_at);
  const length = note.duration_s === null ? LENGTH_UNKNOWN : minutesSeconds(note.duration_s ?? 0);
  return `${dayAndTime(note.started_at ?? 0)} · ${length}`;
}

// The recording button of the header, or none.
export function startLabel(note: Note): 'Start recording' | 'Resume' | null {
  if (note.status === 'prepared') return 'Start recording';
  if (note.status === 'recording' || note.status === 'processing') return null;
  return 'Resume';
}

export function canRegenerate(note: Note, cloudOn: boolean): boolean {
  return cloudOn && isCloudNote(note) && note.status !== 'processing' && hasLines(note);
}

// "Cloud is disabled." in the menu: a Cloud meeting, not prepared, while Cloud is off.
export function menuCloudOff(note: Note, cloudOn: boolean): boolean {
  return !cloudOn && isCloudNote(note) && note.status !== 'prepared';
}

export function canGoBackToPrepared(note: Note, liveId: number | null): boolean {
  if (hasLines(note) || note.type === 'memo' || note.id === liveId) return false;
  return !['prepared', 'recording', 'processing'].includes(note.status ?? '');
}

export function initialTab(note: Note): TabId {
  return note.status === 'prepared' ? 'thoughts' : 'summary';
}

export function tabs(hasAnswers: boolean): [TabId, string][] {
  const all: [TabId, string][] = [
    ['summary', 'Summary'],
    ['transcript', 'Transcript'],
    ['answers', 'Answers'],
    ['thoughts', 'My notes'],
  ];
  return all.filter(([id]) => id !== 'answers' || hasAnswers);
}

export function countLabel(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export interface SummaryInputs {
  signedIn: boolean;
  cloudOn: boolean;
  liveId: number | null;
}
export type SummaryAction = 'retry' | 'write' | 'writeWithCloud' | 'turnOnCloud' | 'signIn' | null;

// The Summary tab of a meeting without notes: its one line and at most one action.
export function summaryWithoutNotes(note: Note, inp: SummaryInputs): { text: string; action: SummaryAction; explain: boolean } {
  if (note.status === 'processing') return { text: 'Writing your summary…', action: null, explain: false };
  if (note.status === 'prepared')
    return { text: 'Not recorded yet. Press Start recording when the meeting begins.', action: null, explain: false };
  let text = 'No summary yet.';
  if (keptAsHeard(note)) text = 'This note is kept as heard, so it has a transcript but no summary.';
  else if (note.status === 'queued' && !inp.signedIn) return { text: 'Sign in to write the summary.', action: 'signIn', explain: false };
  else if (note.status === 'queued') text = "No internet connection. The summary will be written once you're connected.";
  else if (note.status === 'failed') text = "The summary didn't finish.";
  let action: SummaryAction = null;
  let explain = false;
  if (isCloudNote(note) && hasLines(note)) action = note.status === 'failed' ? 'retry' : 'write';
  else if (keptAsHeard(note) && hasLines(note) && note.status !== 'recording' && note.id !== inp.liveId) {
    action = inp.cloudOn ? 'writeWithCloud' : 'turnOnCloud';
    explain = inp.cloudOn;
  }
  return { text, action, explain };
}

export function canWriteWithCloud(note: Note, inp: SummaryInputs): boolean {
  return summaryWithoutNotes(note, inp).action === 'writeWithCloud';
}

export interface AskInputs extends SummaryInputs {
  recording: boolean; // this meeting is the one being recorded
  answersOn: boolean; // Live Answers takes the typed questions
}
export type AskOff = { reason: string; turnOnCloud: boolean } | null;

// Why the Ask box is off, or null when it can ask.
export function askOff(note: Note, inp: AskInputs): AskOff {
  if (inp.answersOn) return null;
  if (note.status === 'prepared') return { reason: 'Not recorded yet, so there is nothing to ask about.', turnOnCloud: false };
  if (keptAsHeard(note)) {
    const more = !note.notes && canWriteWithCloud(note, inp) ? ' Write notes with Cloud to ask about it.' : '';
    return { reason: `This note is kept as heard, so Ask is off.${more}`, turnOnCloud: false };
  }
  if (!inp.cloudOn) return { reason: 'Cloud is disabled, so Ask is off.', turnOnCloud: true };
  if (!hasLines(note))
    return {
      reason: inp.recording ? 'Nothing said yet.' : 'No speech was captured, so there is nothing to ask about.',
      turnOnCloud: false,
    };
  return null;
}

// The names of the meeting's other-side speakers that are named.
export function otherNames(note: Note): string[] {
  const names = new Set<string>();
  for (const l of note.segments ?? []) if (l.stream !== 'mic' && l.speaker != null && l.name) names.add(l.name);
  return [...names];
}

export type Piece = { text: string; speaker?: string };

const WORD_CHAR = /[\p{L}\p{N}]/u;

// A text cut into plain pieces and speaker names: names matched as whole words (no letter or
// digit right before or after), the longest first where two start at the same place.
export function speakerPieces(text: string, names: string[]): Piece[] {
  const sorted = [...new Set(names.filter((n) => n.trim()))].sort((a, b) => b.length - a.length);
  const out: Piece[] = [];
  let plain = '';
  let i = 0;
  while (i < text.length) {
    const hit = sorted.find(
      (n) =>
        text.startsWith(n, i) &&
        !WORD_CHAR.test(Array.from(text.slice(Math.max(0, i - 2), i)).at(-1) ?? '') &&
        !WORD_CHAR.test(Array.from(text.slice(i + n.length, i + n.length + 2))[0] ?? ''),
    );
    if (hit) {
      if (plain) out.push({ text: plain });
      plain = '';
      out.push({ text: hit, speaker: hit });
      i += hit.length;
    } else {
      plain += text[i];
      i += 1;
    }
  }
  if (plain) out.push({ text: plain });
  return out;
}

// Whether an action item's owner names an unnamed speaker of this meeting ("Speaker 2").
export function ownerNeedsName(note: Note): boolean {
  const unnamed = new Set<number>();
  for (const l of note.segments ?? []) if (l.stream !== 'mic' && l.speaker != null && !l.name) unnamed.add(l.speaker);
  return (note.notes?.action_items ?? []).some((a) => {
    const m = /\bSpeaker (\d+)\b/.exec(a.owner ?? '');
    return m !== null && unnamed.has(Number(m[1]));
  });
}

// "({owner}, due {due})" after an action item; ", due …" only with a due date.
export function ownerDue(owner: string | null | undefined, due: string | null | undefined): string {
  const parts = [owner?.trim(), due ? `due ${due}` : ''].filter(Boolean);
  return parts.length ? `(${parts.join(', ')})` : '';
}

export interface SpeakerRow {
  speaker: number;
  who: string;
  hue: number;
  name: string;
  quotes: string[];
  suggestion: string | null;
}

// One row per other-side speaker number, in number order, with the two longest distinct lines.
export function assignRows(note: Note): SpeakerRow[] {
  const rows = new Map<number, SpeakerRow & { all: Set<string> }>();
  for (const l of note.segments ?? []) {
    if (l.stream === 'mic' || l.speaker == null) continue;
    let row = rows.get(l.speaker);
    if (!row) {
      row = { speaker: l.speaker, who: who(l), hue: hue(l), name: l.name ?? '', quotes: [], suggestion: null, all: new Set() };
      rows.set(l.speaker, row);
    }
    if (!row.suggestion && l.suggestion) row.suggestion = l.suggestion;
    row.all.add(l.text.trim());
  }
  return [...rows.values()]
    .sort((a, b) => a.speaker - b.speaker)
    .map(({ all, ...row }) => ({
      ...row,
      quotes: [...all].filter(Boolean).sort((a, b) => b.length - a.length).slice(0, 2),
    }));
}

// The pairs "Save" sends: trimmed names that are not empty and differ from the current one.
export function assignChanges(rows: SpeakerRow[], fields: Record<number, string>): [number, string][] {
  const out: [number, string][] = [];
  for (const row of rows) {
    const name = (fields[row.speaker] ?? '').trim();
    if (name && name !== row.name) out.push([row.speaker, name]);
  }
  return out;
}

// The heard-name button: a suggestion for a speaker with no name and an empty field.
export function heardButton(row: SpeakerRow, field: string): string | null {
  return row.suggestion && !row.name && !field.trim() ? row.suggestion : null;
}

export interface DeleteAsk {
  question: string | null;
  buttons: { label: string; keepTodos: boolean }[];
  note: string;
}

export function deleteAsk(openTodos: number, shared: boolean): DeleteAsk {
  const link = 'This also removes its shared link.';
  if (openTodos > 0)
    return {
      question: `Keep its ${countLabel(openTodos, 'open to-do', 'open to-dos')}?`,
      buttons: [
        { label: 'Keep', keepTodos: true },
        { label: 'Delete them', keepTodos: false },
      ],
      note: `The note is deleted either way.${shared ? ` ${link}` : ''}`,
    };
  return { question: null, buttons: [{ label: 'Delete for good', keepTodos: false }], note: shared ? link : '' };
}

export const YOU_SAID_MS = 30_000;

// What the user said on the "mic" stream for each saved answer: from its time until 30 s
// later or the next answer's time, whichever comes first.
export function youSaid(answers: SavedAnswer[], segments: Line[]): string[] {
  const times = answers.map((a) => a.asked_ms);
  return answers.map((a) => {
    const later = times.filter((t) => t > a.asked_ms);
    const end = Math.min(a.asked_ms + YOU_SAID_MS, ...later);
    return segments
      .filter((l) => l.stream === 'mic' && l.start_ms >= a.asked_ms && l.start_ms < end && l.text !== '[Resumed]')
      .sort((x, y) => x.start_ms - y.start_ms)
      .map((l) => l.text.trim())
      .filter(Boolean)
      .join(' ');
  });
}

// The lines the Transcript tab shows: everyone's, or one speaker's.
export function linesOf(note: Note, speaker: string | null): NoteLine[] {
  const all = note.segments ?? [];
  return speaker ? all.filter((l) => who(l) === speaker) : all;
}
