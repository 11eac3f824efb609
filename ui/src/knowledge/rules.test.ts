import { describe, expect, it } from 'vitest';

import {
  type Document,
  UNREADABLE,
  addedLabel,
  addedText,
  documentStatus,
  groupPassages,
  highlightExcerpt,
  passagePlace,
  queryWords,
  wordPattern,
} from './rules';

const now = new Date(2026, 2, 2, 9, 0);
const at = (...a: [number, number, number, number?, number?]) => new Date(a[0], a[1], a[2], a[3] ?? 0, a[4] ?? 0).getTime();

describe('queryWords', () => {
  it.each([
    ['What is our SSO policy?', ['sso', 'policy']],
    ['plan, Plan  PLAN-2026', ['plan', '2026']],
    ['how do we do it', []],
    ['Crème brûlée; naïve', ['crème', 'brûlée', 'naïve']],
    ['  ', []],
    ['état_du_projet', ['état', 'du', 'projet']],
  ])('%j', (q, words) => expect(queryWords(q)).toEqual(words));
});

describe('wordPattern', () => {
  it.each([
    ['plan', 'planning the roadmap', ['planning']],
    ['plan', 'replan and Plan', ['Plan']],
    ['sso', 'SSO, sso2 and pseudosso', ['SSO', 'sso2']],
    ['été', "l'été dernier", ['été']],
    ['a.b', 'axb a.b', ['a.b']],
  ])('%s in %j', (w, text, found) => expect([...text.matchAll(wordPattern(w))].map((m) => m[0])).toEqual(found));
});

describe('highlightExcerpt', () => {
  const filler = (n: number) => 'x'.repeat(n);
  it('anchors near the start with a trailing ellipsis', () => {
    const text = `${filler(49)} budget ${filler(1000 - 57)}`;
    const pieces = highlightExcerpt(text, ['budget']);
    const joined = pieces.map((p) => p.text).join('');
    expect(joined.startsWith(filler(49))).toBe(true);
    expect(joined.endsWith('…')).toBe(true);
    expect(joined.length).toBe(201);
    expect(pieces.filter((p) => p.bold).map((p) => p.text)).toEqual(['budget']);
  });
  it('near the end shows the last 200 characters with a leading ellipsis', () => {
    const text = `${filler(899)} budget ${filler(1000 - 907)}`;
    const joined = highlightExcerpt(text, ['budget']).map((p) => p.text).join('');
    expect(joined).toBe(`…${text.slice(-200)}`);
  });
  it('centres on the first matching word of the list', () => {
    const text = `${filler(500)} alpha ${filler(500)} beta ${filler(500)}`;
    const joined = highlightExcerpt(text, ['gamma', 'beta', 'alpha']).map((p) => p.text).join('');
    expect(joined).toBe(`…${text.slice(1008 - 100, 1008 + 100)}…`);
  });
  it('without words is plain from the start, white space collapsed', () => {
    expect(highlightExcerpt('  one\n\n two\tthree ', [])).toEqual([{ text: 'one two three', bold: false }]);
    expect(highlightExcerpt('', [])).toEqual([]);
  });
  it('marks every word match and drops empty pieces', () => {
    expect(highlightExcerpt('Planning the plan', ['plan'])).toEqual([
      { text: 'Planning', bold: true },
      { text: ' the ', bold: false },
      { text: 'plan', bold: true },
    ]);
  });
});

describe('groupPassages', () => {
  it('orders words rarest first and groups by source in hit order', () => {
    const hits = [
      { id: 1, source: 'a.pdf', text: 'budget budget plan' },
      { id: 2, source: 'b.md', text: 'budget' },
      { id: 3, source: 'a.pdf', text: 'nothing' },
    ];
    const { words, groups } = groupPassages('budget plan', hits);
    expect(words).toEqual(['plan', 'budget']);
    expect(groups.map((g) => [g.source, g.passages.map((p) => p.id)])).toEqual([
      ['a.pdf', [1, 3]],
      ['b.md', [2]],
    ]);
  });
  it.each([
    [{ section: 'Intro', page: 3 }, 'Intro · p. 3 · '],
    [{ section: null, page: 3 }, 'p. 3 · '],
    [{ section: 'Intro', page: null }, 'Intro · '],
    [{}, ''],
    // A passage that opens with its heading names it once, in its text.
    [{ section: 'Parking', page: null, text: 'Parking Cars go to level 2.' }, ''],
    [{ section: 'Parking  rules', page: 3, text: '\nParking rules\nLevel 2.' }, 'p. 3 · '],
    [{ section: 'Park', page: null, text: 'Parking is on level 2.' }, 'Park · '],
    [{ section: 'Parking', page: null, text: 'Cars go to level 2.' }, 'Parking · '],
  ])('place %j', (extra, place) => expect(passagePlace({ id: 1, source: 's', text: '', ...extra })).toBe(place));
});

describe('documentStatus and added labels', () => {
  const doc = (d: Partial<Document>): Document => ({ id: 1, name: 'a.pdf', status: 'ready', addedAt: at(2026, 2, 2, 8), passages: 3, ...d });
  it.each([
    [{ status: 'indexing' }, 'Indexing…', 'busy', ['Cancel']],
    [{ status: 'archived' }, 'Archived, not searched', 'muted', ['Restore', 'Delete']],
    [{ status: 'failed', error: 'bad zip' }, "Couldn't read: bad zip", 'error', ['Delete']],
    [{ status: 'failed', error: null }, UNREADABLE, 'error', ['Delete']],
    [{ status: 'ready', passages: 0 }, 'Ready · no text found', 'normal', ['Archive', 'Delete']],
    [{ status: 'ready', passages: 1 }, 'Ready · 1 passage', 'normal', ['Archive', 'Delete']],
    [{ status: 'ready', passages: 12 }, 'Ready · 12 passages', 'normal', ['Archive', 'Delete']],
  ] as const)('%j', (d, text, tone, labels) => {
    const s = documentStatus(doc(d), now);
    expect([s.text, s.tone, s.actions.map((a) => a.label)]).toEqual([text, tone, labels]);
  });
  it('"Cancel" on an indexing document is a delete', () => {
    expect(documentStatus(doc({ status: 'indexing' }), now).actions[0].action).toBe('delete');
  });
  const fmt = (ms: number, o: Intl.DateTimeFormatOptions) => new Date(ms).toLocaleDateString(undefined, o);
  it.each([
    [at(2026, 2, 2, 0, 0), 'Today'],
    [at(2026, 2, 1, 23, 59), 'Yesterday'],
    [at(2026, 2, 1, 0, 0), 'Yesterday'],
    [at(2026, 1, 28, 23, 59), fmt(at(2026, 1, 28), { day: 'numeric', month: 'short' })],
    [at(2025, 11, 31, 12), fmt(at(2025, 11, 31), { month: 'short', year: 'numeric' })],
  ])('added %s', (ms, label) => expect(addedLabel(ms, now)).toBe(label));
  it.each([
    [3, 1, 'Added 2 documents'],
    [1, 0, 'Added 1 document'],
    [2, 2, null],
  ])('%i given, %i refused', (given, refused, text) => expect(addedText(given, refused)).toBe(text));
});
