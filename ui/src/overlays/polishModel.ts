// What the polish card shows: the word diff between what was heard and what was pasted, its
// segments and change count, and the card's pill/panel state.

export interface Token {
  text: string;
  // False for punctuation that sits against the word before it.
  start: boolean;
}

export type Kind = 'same' | 'removed' | 'added';

export interface Entry {
  kind: Kind;
  token: Token;
}

export interface Segment {
  kind: Kind;
  text: string;
  // No space goes before it.
  glued: boolean;
}

// Beyond this many token pairs the middles are not aligned (the table would take too much
// memory and time); they show as one removal and one addition.
export const ALIGN_LIMIT = 4_000_000;

const PUNCT = /^\p{P}$/u;
const isPunct = (ch: string) => PUNCT.test(ch);

export function tokens(text: string): Token[] {
  const out: Token[] = [];
  for (const word of text.split(/\s+/u)) {
    if (!word) continue;
    const chars = [...word];
    let lead = 0;
    while (lead < chars.length && isPunct(chars[lead])) lead++;
    if (lead === chars.length) {
      out.push({ text: word, start: true });
      continue;
    }
    let tail = chars.length;
    while (tail > lead && isPunct(chars[tail - 1])) tail--;
    const parts = [chars.slice(0, lead), chars.slice(lead, tail), chars.slice(tail)]
      .map((p) => p.join(''))
      .filter((p) => p.length > 0);
    parts.forEach((p, i) => out.push({ text: p, start: i === 0 }));
  }
  return out;
}

const same = (token: Token): Entry => ({ kind: 'same', token });
const removed = (token: Token): Entry => ({ kind: 'removed', token });
const added = (token: Token): Entry => ({ kind: 'added', token });

export function diff(heard: string, polished: string): Entry[] {
  return diffTokens(tokens(heard), tokens(polished));
}

export function diffTokens(a: Token[], b: Token[]): Entry[] {
  let pre = 0;
  while (pre < a.length && pre < b.length && a[pre].text === b[pre].text) pre++;
  let suf = 0;
  while (
    suf < a.length - pre &&
    suf < b.length - pre &&
    a[a.length - 1 - suf].text === b[b.length - 1 - suf].text
  )
    suf++;
  return [
    ...b.slice(0, pre).map(same),
    ...middle(a.slice(pre, a.length - suf), b.slice(pre, b.length - suf)),
    ...b.slice(b.length - suf).map(same),
  ];
}

function middle(a: Token[], b: Token[]): Entry[] {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0 || n * m > ALIGN_LIMIT) return [...a.map(removed), ...b.map(added)];
  // Tokens as small numbers, so the table's inner loop compares integers.
  const ids = new Map<string, number>();
  const id = (t: Token) => {
    let v = ids.get(t.text);
    if (v === undefined) {
      v = ids.size;
      ids.set(t.text, v);
    }
    return v;
  };
  const x = Int32Array.from(a, id);
  const y = Int32Array.from(b, id);
  // L[i][j]: the longest common subsequence of a[i..] and b[j..].
  const w = m + 1;
  const L = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const below = row + w;
    const xi = x[i];
    for (let j = m - 1; j >= 0; j--) {
      if (xi === y[j]) L[row + j] = L[below + j + 1] + 1;
      else {
        const down = L[below + j];
        const right = L[row + j + 1];
        L[row + j] = down > right ? down : right;
      }
    }
  }
  const out: Entry[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] === y[j]) {
      out.push(same(b[j]));
      i++;
      j++;
    } else if (j < m && (i === n || L[i * w + j + 1] >= L[(i + 1) * w + j])) {
      out.push(added(b[j]));
      j++;
    } else {
      out.push(removed(a[i]));
      i++;
    }
  }
  return regroup(out);
}

// Each run of changes reads as "what went, then what came", except that punctuation the polish
// glued to the word before the run stays in front.
export function regroup(entries: Entry[]): Entry[] {
  const out: Entry[] = [];
  let k = 0;
  while (k < entries.length) {
    if (entries[k].kind === 'same') {
      out.push(entries[k++]);
      continue;
    }
    let end = k;
    while (end < entries.length && entries[end].kind !== 'same') end++;
    const run = entries.slice(k, end);
    const gone = run.filter((e) => e.kind === 'removed');
    const came = run.filter((e) => e.kind === 'added');
    let lead = 0;
    if (gone.length > 0 && gone[0].token.start)
      while (lead < run.length && run[lead].kind === 'added' && !run[lead].token.start) lead++;
    out.push(...run.slice(0, lead), ...gone, ...came.slice(lead));
    k = end;
  }
  return out;
}

export function segments(entries: Entry[]): Segment[] {
  const out: Segment[] = [];
  for (const e of entries) {
    const last = out[out.length - 1];
    if (last && last.kind === e.kind) {
      last.text += (e.token.start ? ' ' : '') + e.token.text;
    } else {
      out.push({ kind: e.kind, text: e.token.text, glued: out.length > 0 && !e.token.start });
    }
  }
  return out;
}

// Runs of changed segments: a removal followed by an addition counts once.
export function changeCount(segs: Segment[]): number {
  let n = 0;
  for (let k = 0; k < segs.length; k++)
    if (segs[k].kind !== 'same' && (k === 0 || segs[k - 1].kind === 'same')) n++;
  return n;
}

export function changesLabel(n: number): string {
  return n === 1 ? '1 change' : `${n} changes`;
}

// --- the card's state ---------------------------------------------------------------------

export interface Card {
  heard: string;
  polished: string;
  id: number | null;
}

export type Rating = 1 | -1;

export interface Shown {
  card: Card;
  view: 'pill' | 'panel';
  busy: boolean;
  rating: Rating | null;
}

export type Input =
  | { type: 'card'; card: Card }
  | { type: 'open' }
  | { type: 'close' }
  | { type: 'expire' }
  | { type: 'retry' }
  | { type: 'rate'; rating: Rating };

// The next state; the same object when nothing changed (so the timer is not restarted).
export function step(s: Shown | null, input: Input): Shown | null {
  if (input.type === 'card') {
    const card = input.card;
    if (s?.busy) {
      const unchanged = s.card.heard === card.heard && s.card.polished === card.polished;
      return { card, view: 'panel', busy: false, rating: unchanged ? s.rating : null };
    }
    return { card, view: 'pill', busy: false, rating: null };
  }
  if (!s) return null;
  switch (input.type) {
    case 'open':
      return s.view === 'panel' ? s : { ...s, view: 'panel' };
    case 'close':
    case 'expire':
      return null;
    case 'retry':
      return s.busy ? s : { ...s, busy: true };
    case 'rate':
      return { ...s, rating: s.rating === input.rating ? null : input.rating };
  }
}

export const PILL_MS = 6_000;
export const PANEL_MS = 60_000;

export function cardOf(payload: unknown): Card | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.heard !== 'string' || typeof p.polished !== 'string') return null;
  return { heard: p.heard, polished: p.polished, id: typeof p.id === 'number' ? p.id : null };
}
