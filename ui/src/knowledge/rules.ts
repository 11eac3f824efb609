// Knowledge page rules: document rows and their status line, query words, the word pattern,
// highlighted excerpts and the grouping of "Try a question" hits. The search box reuses the
// word and excerpt rules; the project page reuses the status line.

import { dateFormat, midnight, relativeDay } from '../common/locale';

export interface Document {
  id: number;
  name: string;
  status: 'indexing' | 'ready' | 'failed' | 'archived' | string;
  error?: string | null;
  addedAt: number;
  passages: number;
}

export interface Passage {
  id: number;
  source: string;
  text: string;
  section?: string | null;
  page?: number | null;
  score?: number;
  noteId?: number | null;
  startMs?: number | null;
}

export type Tone = 'normal' | 'busy' | 'muted' | 'error';
export type DocAction = 'archive' | 'restore' | 'delete';

export interface DocumentStatus {
  name: string;
  added: string;
  text: string;
  tone: Tone;
  actions: { action: DocAction; label: string }[];
}

export const UNREADABLE = "Couldn't read this file. Save it as PDF or text and add it again.";

export function addedLabel(addedAt: number, now: Date): string {
  if (addedAt >= midnight(now)) return relativeDay(0);
  if (addedAt >= midnight(now, 1)) return relativeDay(-1);
  const d = new Date(addedAt);
  if (d.getFullYear() === now.getFullYear()) return dateFormat({ day: 'numeric', month: 'short' }).format(d);
  return dateFormat({ month: 'short', year: 'numeric' }).format(d);
}

export function passagesLabel(n: number): string {
  if (n === 0) return 'no text found';
  return n === 1 ? '1 passage' : `${n} passages`;
}

export function documentStatus(doc: Document, now: Date): DocumentStatus {
  const base = { name: doc.name, added: addedLabel(doc.addedAt, now) };
  switch (doc.status) {
    case 'indexing':
      return { ...base, text: 'Indexing…', tone: 'busy', actions: [{ action: 'delete', label: 'Cancel' }] };
    case 'archived':
      return {
        ...base,
        text: 'Archived, not searched',
        tone: 'muted',
        actions: [
          { action: 'restore', label: 'Restore' },
          { action: 'delete', label: 'Delete' },
        ],
      };
    case 'failed':
      return {
        ...base,
        text: doc.error ? `Couldn't read: ${doc.error}` : UNREADABLE,
        tone: 'error',
        actions: [{ action: 'delete', label: 'Delete' }],
      };
    default:
      return {
        ...base,
        text: `Ready · ${passagesLabel(doc.passages)}`,
        tone: 'normal',
        actions: [
          { action: 'archive', label: 'Archive' },
          { action: 'delete', label: 'Delete' },
        ],
      };
  }
}

export const STOP_WORDS = new Set(
  ('a about an and are as at be by can could did do does for from had has have how i in is it many me much my of ' +
    'on or our should so that the their there these they this to was we were what when where which who why will ' +
    'with would you your').split(' '),
);

export function queryWords(query: string): string[] {
  const out: string[] = [];
  for (const piece of query.toLowerCase().split(/[^\p{L}\p{N}]+/u)) {
    if (!piece || STOP_WORDS.has(piece) || out.includes(piece)) continue;
    out.push(piece);
  }
  return out;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// A word where it starts a word of the text, running on through further letters and digits.
export function wordPattern(word: string, flags = 'giu'): RegExp {
  return new RegExp(`(?<![\\p{L}\\p{N}])${escapeRegExp(word)}[\\p{L}\\p{N}]*`, flags);
}

function anyWordPattern(words: string[]): RegExp {
  return new RegExp(`(?<![\\p{L}\\p{N}])(?:${words.map(escapeRegExp).join('|')})[\\p{L}\\p{N}]*`, 'giu');
}

export interface Piece {
  text: string;
  bold: boolean;
}

export const EXCERPT_LENGTH = 200;

export function highlightExcerpt(text: string, words: string[]): Piece[] {
  const flat = text.replace(/\s+/g, ' ').trim();
  let anchor = 0;
  for (const w of words) {
    const m = wordPattern(w, 'iu').exec(flat);
    if (m) {
      anchor = m.index;
      break;
    }
  }
  const start = Math.max(0, Math.min(anchor - 100, flat.length - EXCERPT_LENGTH));
  const end = start + EXCERPT_LENGTH;
  const excerpt = `${start > 0 ? '…' : ''}${flat.slice(start, end)}${end < flat.length ? '…' : ''}`;
  if (words.length === 0) return excerpt ? [{ text: excerpt, bold: false }] : [];
  const pieces: Piece[] = [];
  let at = 0;
  for (const m of excerpt.matchAll(anyWordPattern(words))) {
    pieces.push({ text: excerpt.slice(at, m.index), bold: false });
    pieces.push({ text: m[0], bold: true });
    at = m.index + m[0].length;
  }
  pieces.push({ text: excerpt.slice(at), bold: false });
  return pieces.filter((p) => p.text !== '');
}

// Where a passage is: its section and page, before its text. A passage that starts a section
// opens with the heading's own words (the store keeps them in its text, for the search), so the
// heading is left out there: it would read twice ("Parking · Parking …").
export function passagePlace(p: Passage): string {
  const section = p.section?.trim() || null;
  const flat = (t: string) => t.replace(/\s+/g, ' ').trim();
  const opensWith = (text: string, words: string) =>
    flat(text).startsWith(flat(words)) && !/^[\p{L}\p{N}]/u.test(flat(text).slice(flat(words).length));
  const shown = section !== null && !opensWith(p.text, section) ? section : null;
  const parts = [shown, p.page != null ? `p. ${p.page}` : null].filter(Boolean);
  return parts.length ? `${parts.join(' · ')} · ` : '';
}

export interface PassageGroup {
  source: string;
  passages: Passage[];
}

export function groupPassages(query: string, hits: Passage[]): { words: string[]; groups: PassageGroup[] } {
  const all = hits.map((h) => h.text).join('\n');
  const count = (w: string) => [...all.matchAll(wordPattern(w))].length;
  const counted = queryWords(query).map((w, i) => ({ w, i, n: count(w) }));
  counted.sort((a, b) => a.n - b.n || a.i - b.i);
  const groups: PassageGroup[] = [];
  for (const h of hits) {
    const g = groups.find((x) => x.source === h.source);
    if (g) g.passages.push(h);
    else groups.push({ source: h.source, passages: [h] });
  }
  return { words: counted.map((c) => c.w), groups };
}

export function addedText(given: number, refused: number): string | null {
  const n = given - refused;
  if (n <= 0) return null;
  return n === 1 ? 'Added 1 document' : `Added ${n} documents`;
}
