// How a meeting's transcript is shown: chat-like turns of one speaker, sentence breaks the
// speech engine put in the wrong place mended for display, the unfinished line of each stream
// (the partial) after the saved lines, the search filter and the plain-text copy. The stored
// lines are never changed here.

export interface Line {
  id?: number;
  note_id?: number;
  stream: string; // "mic" = the user, "system" = the other side
  start_ms: number;
  end_ms: number;
  text: string;
  speaker?: number | null;
  name?: string | null;
  fresh?: boolean;
  partial?: boolean;
}

export interface PartialLine {
  text: string;
  start_ms: number; // recorded time at which this partial was first seen
  seen_ms: number; // recorded time of its last change
  speech_ms: number; // where its speech began, as the core said
}

export type Partials = Partial<Record<'mic' | 'system', PartialLine>>;

export interface Turn {
  who: string;
  lines: Line[];
  first: boolean;
}

export const RESUMED = '[Resumed]';
export const SAME_TURN_GAP_MS = 20_000;
export const SAME_BUBBLE_GAP_MS = 2_000;
export const PARTIAL_EXPIRY_MS = 10_000;

const FUNCTION_WORDS = new Set(
  'a an the to of and or but with for in on at by from my your our their his her its this that these those is are was were be been will would can could should than as so because which who when where while if into about'.split(
    ' ',
  ),
);
const PREPOSITIONS = new Set('to of with for in on at by from into about than as'.split(' '));
const COMMON_WORDS = new Set(
  'the a an and but or so to of in on at for with it is are was were we you they he she that this these those there then which who what when where if as because not no my your our their his her its get everybody everyone everything can could will would shall should may might must do does did have has had be been being am once also just still even only really actually maybe well now here after before since until while though although whether how why die dieser diese dieses'.split(
    ' ',
  ),
);

// ---- speakers ------------------------------------------------------------------------------

export function isResume(line: Line): boolean {
  return line.text === RESUMED;
}

export function who(line: Line): string {
  if (line.stream === 'mic') return 'You';
  if (line.speaker != null) return line.name ? line.name : `Speaker ${line.speaker}`;
  return 'Them';
}

const OTHER_HUES = [250, 40, 320];

export function hue(line: Line): number {
  if (line.stream === 'mic') return 210;
  const n = (line.speaker ?? 1) - 1;
  return OTHER_HUES[((n % 3) + 3) % 3];
}

export function speakerColor(line: Line, alpha = 1): string {
  return `oklch(var(--speaker-l, 0.55) 0.12 ${hue(line)} / ${alpha})`;
}

export interface Speaker {
  who: string;
  initial: string;
  hue: number;
}

export function speakers(lines: Line[]): Speaker[] {
  const seen = new Map<string, Speaker>();
  for (const line of lines) {
    if (isResume(line)) continue;
    const label = who(line);
    if (seen.has(label)) continue;
    const initial =
      line.stream !== 'mic' && line.speaker != null && !line.name
        ? String(line.speaker)
        : label.charAt(0).toUpperCase();
    seen.set(label, { who: label, initial, hue: hue(line) });
  }
  return [...seen.values()];
}

export function timeLabel(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${Math.floor(total / 60)}:${s}`;
}

// ---- sentence ends --------------------------------------------------------------------------

const CLOSING = `["”’)]`;
const ENDS_SENTENCE = new RegExp(`[.!?]${CLOSING}?$`);
const ENDS_STOP_LIKE = new RegExp(`[.!?:…]${CLOSING}?$`);

function lastWordBeforeStop(text: string): string | null {
  if (!text.endsWith('.')) return null;
  const words = text.slice(0, -1).trim().split(/\s+/);
  const last = words[words.length - 1] ?? '';
  return last.toLowerCase();
}

// Ends in a stop the engine put after a word that can't end a sentence.
export function falseStop(text: string): boolean {
  const t = text.trim();
  if (/(?:^|\s)(?:and|or|but|so) then\.$/i.test(t)) return true;
  const last = lastWordBeforeStop(t);
  return last !== null && FUNCTION_WORDS.has(last);
}

export function unfinished(text: string): boolean {
  const t = text.trim();
  return !ENDS_SENTENCE.test(t) || falseStop(t);
}

function wordsOf(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

// Words and sentence ends of a bubble, kept as lines join it.
interface Tally {
  words: number;
  ends: number;
}

// The characters `\s` matches.
function isSpace(c: number): boolean {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

const isStop = (c: number) => c === 0x2e || c === 0x21 || c === 0x3f; // . ! ?

// What wordsOf would count, in one pass over the characters: grouping reads every line of a
// transcript, and splitting each into words cost most of a long meeting's grouping.
function tally(text: string): Tally {
  let words = 0;
  let ends = 0;
  let last = 0x20;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const space = isSpace(c);
    if (space && !isSpace(last) && isStop(last)) ends++;
    else if (!space && isSpace(last)) words++;
    last = c;
  }
  if (!isSpace(last) && isStop(last)) ends++;
  return { words, ends };
}

function bubbleFull(t: Tally, last: Line, next: Line): boolean {
  if ((unfinished(last.text) || /^[a-z]/.test(next.text.trim())) && t.words < 180) return false;
  return t.words >= 60 || t.ends >= 3;
}

// ---- grouping ------------------------------------------------------------------------------

// A transcript's turns, grouped as far as they are asked for: a long transcript's first screen
// needs only its first turns, and the rest can be grouped after that screen is drawn. The turns
// before the last one are final; the last one may still take the next lines.
export class Grouping {
  readonly turns: Turn[] = [];
  private next = 0;
  private current: Tally = { words: 0, ends: 0 };

  constructor(readonly lines: readonly Line[]) {}

  // How many of the lines are grouped.
  get grouped(): number {
    return this.next;
  }

  get done(): boolean {
    return this.next >= this.lines.length;
  }

  // Groups the lines before `end`.
  extend(end: number): void {
    const stop = Math.min(end, this.lines.length);
    const turns = this.turns;
    for (; this.next < stop; this.next++) {
      const line = this.lines[this.next];
      const label = isResume(line) ? RESUMED : who(line);
      const prev = turns[turns.length - 1];
      const last = prev?.lines[prev.lines.length - 1];
      const gap = last ? line.start_ms - last.end_ms : Infinity;
      const continues = !!prev && prev.who === label && gap <= SAME_TURN_GAP_MS;
      const add = tally(line.text);
      if (continues && gap <= SAME_BUBBLE_GAP_MS && !bubbleFull(this.current, last!, line)) {
        prev.lines.push(line);
        this.current = { words: this.current.words + add.words, ends: this.current.ends + add.ends };
      } else {
        turns.push({ who: label, lines: [line], first: !continues });
        this.current = add;
      }
    }
  }
}

export function group(lines: readonly Line[]): Turn[] {
  const grouping = new Grouping(lines);
  grouping.extend(lines.length);
  return grouping.turns;
}

// ---- joining -------------------------------------------------------------------------------

export function isCjk(ch: string | undefined): boolean {
  if (!ch) return false;
  const c = ch.codePointAt(0)!;
  return (
    (c >= 0x3000 && c <= 0x303f) ||
    (c >= 0x3040 && c <= 0x30ff) ||
    (c >= 0x3400 && c <= 0x4dbf) ||
    (c >= 0x4e00 && c <= 0x9fff) ||
    (c >= 0xff00 && c <= 0xffef)
  );
}

function capitalise(text: string): string {
  if (/^[a-z]/.test(text) && !/^.\p{Lu}/u.test(text)) return text[0].toUpperCase() + text.slice(1);
  return text;
}

function lowerFirst(text: string): string {
  const word = text.split(/\s/, 1)[0];
  if (word === 'I' || word.startsWith("I'") || word.startsWith('I’')) return text;
  return text.charAt(0).toLowerCase() + text.slice(1);
}

const CAPITALISED = /^\p{Lu}\p{Ll}\S*/u;

function cutTrailing(word: string): string {
  return word.replace(/[^\p{L}\p{N}_]+$/u, '');
}

function properNames(lines: Line[]): Set<string> {
  const names = new Set<string>();
  for (const line of lines) {
    const words = wordsOf(line.text);
    for (let i = 1; i < words.length; i++) {
      if (!/^\p{Lu}\p{Ll}/u.test(words[i])) continue;
      if (ENDS_STOP_LIKE.test(words[i - 1])) continue;
      names.add(cutTrailing(words[i]));
    }
  }
  return names;
}

// The texts of one bubble as shown, each line adjusted against the one before it.
// `afterUnfinished`: the previous turn has the same label and its last line is unfinished.
export function joinBubble(lines: Line[], afterUnfinished = false): string[] {
  const names = properNames(lines);
  const texts = lines.map((l) => l.text);
  for (let i = 1; i < texts.length; i++) {
    let prev = texts[i - 1];
    let cur = texts[i];
    const prevTrim = prev.trim();
    if (prevTrim.endsWith('—') && !isCjk([...prevTrim.replace(/—+$/, '')].pop())) {
      cur = cur.replace(/^[—\s]+/, '');
    }
    const capital = CAPITALISED.exec(cur);
    if (capital && falseStop(prevTrim)) {
      prev = prevTrim.slice(0, -1);
      cur = lowerFirst(cur);
    } else if (
      /^[a-z]/.test(cur) &&
      /(?:\p{L}\p{L}|\p{L}['’]\p{L}+)\.$/u.test(prevTrim) &&
      !/(?:etc|vs|e\.g|i\.e)\.$/i.test(prevTrim)
    ) {
      prev = prevTrim.slice(0, -1);
    } else if (capital && !ENDS_STOP_LIKE.test(prevTrim)) {
      const prevWords = wordsOf(prevTrim);
      const lastWord = (prevWords[prevWords.length - 1] ?? '').toLowerCase();
      const word = cutTrailing(capital[0]);
      const functional = FUNCTION_WORDS.has(lastWord) && !PREPOSITIONS.has(lastWord);
      const spurious = functional ? !names.has(word) : COMMON_WORDS.has(word.toLowerCase());
      if (spurious) cur = lowerFirst(cur);
    } else if (/(?:^|\s)\p{Lu}\.$/u.test(prevTrim) || new RegExp(`[?!]${CLOSING}?$`).test(prevTrim)) {
      cur = capitalise(cur);
    }
    texts[i - 1] = prev;
    texts[i] = cur;
  }
  if (!afterUnfinished && texts.length) texts[0] = capitalise(texts[0]);
  return texts;
}

// Lines of a bubble one after another: one space between, none next to a CJK character.
export function joinTexts(texts: string[]): string {
  let out = '';
  for (const t of texts) {
    if (!out) {
      out = t;
      continue;
    }
    const lastChar = [...out].pop();
    out += isCjk(lastChar) || isCjk([...t][0]) ? t : ` ${t}`;
  }
  return out;
}

// The shown texts of one turn's lines; each turn's depend only on it and the one before it, so a
// long transcript joins only the turns it draws.
export function turnText(turns: Turn[], i: number): string[] {
  const turn = turns[i];
  if (turn.who === RESUMED) return turn.lines.map((l) => l.text);
  const prev = turns[i - 1];
  const afterUnfinished = !!prev && prev.who === turn.who && unfinished(prev.lines[prev.lines.length - 1].text);
  return joinBubble(turn.lines, afterUnfinished);
}

// The shown texts of every turn's lines.
export function turnTexts(turns: Turn[]): string[][] {
  return turns.map((_, i) => turnText(turns, i));
}

// ---- partials ------------------------------------------------------------------------------

export function mergePartial(
  old: PartialLine | undefined,
  text: string,
  speechStart: number,
  now: number,
): PartialLine {
  if (old && old.text === text) return old;
  const live = old && !partialExpired(old, now);
  return { text, start_ms: live ? old.start_ms : now, seen_ms: now, speech_ms: speechStart };
}

export function partialExpired(p: PartialLine, now: number): boolean {
  return now - p.seen_ms >= PARTIAL_EXPIRY_MS;
}

export function shownPartials(partials: Partials, now: number): Line[] {
  const out: Line[] = [];
  for (const stream of ['mic', 'system'] as const) {
    const p = partials[stream];
    if (!p || partialExpired(p, now)) continue;
    out.push({ stream, start_ms: p.start_ms, end_ms: p.start_ms, text: p.text, partial: true });
  }
  return out;
}

// ---- search and copy -----------------------------------------------------------------------

export function filterLines(lines: Line[], query: string): Line[] {
  const q = query.trim().toLowerCase();
  if (!q) return lines;
  return lines.filter((l) => !isResume(l) && l.text.toLowerCase().includes(q));
}

export function copyText(lines: Line[]): string {
  const sorted = [...lines].sort((a, b) => a.start_ms - b.start_ms);
  const turns = group(sorted);
  const texts = turnTexts(turns);
  return turns
    .map((turn, i) => {
      if (turn.who === RESUMED) return '— Resumed —';
      const joined = joinTexts(texts[i]);
      return turn.first ? `${turn.who} (${timeLabel(turn.lines[0].start_ms)}): ${joined}` : joined;
    })
    .join('\n\n');
}

// A point of a selection: a line (its place in the lines grouped) and a place in its shown text.
export interface TextPoint {
  line: number;
  offset: number;
}

// The text of a selection from `from` to `to` over the grouped lines, as the copy of the whole
// transcript writes it: a turn's speaker and time lead it when the selection holds its start.
// The lines between the ends come from the data, so a selection across lines that aren't drawn
// copies them too.
export function selectionText(turns: Turn[], texts: (i: number) => string[], from: TextPoint, to: TextPoint): string {
  const out: string[] = [];
  let at = 0;
  turns.forEach((turn, i) => {
    const first = at;
    at += turn.lines.length;
    if (at <= from.line || first > to.line) return;
    if (turn.who === RESUMED) return void out.push('— Resumed —');
    const pieces: string[] = [];
    for (let j = 0; j < turn.lines.length; j++) {
      const n = first + j;
      if (n < from.line || n > to.line) continue;
      const text = texts(i)[j];
      pieces.push(text.slice(n === from.line ? from.offset : 0, n === to.line ? to.offset : text.length));
    }
    const joined = joinTexts(pieces.filter((p) => p !== ''));
    if (!joined) return;
    const whole = from.line < first || (from.line === first && from.offset === 0);
    out.push(turn.first && whole ? `${turn.who} (${timeLabel(turn.lines[0].start_ms)}): ${joined}` : joined);
  });
  return out.join('\n\n');
}
