import { describe, expect, it } from 'vitest';

import {
  ALIGN_LIMIT,
  type Card,
  type Input,
  type Shown,
  changeCount,
  changesLabel,
  diff,
  regroup,
  segments,
  step,
  tokens,
  type Entry,
} from './polishModel';

const show = (text: string) => tokens(text).map((t) => (t.start ? t.text : `~${t.text}`));

describe('tokens', () => {
  it.each([
    ['plain words', 'one  two\tthree\n', ['one', 'two', 'three']],
    ['punctuation split off both ends', '"Hello," she said.', ['"', '~Hello', '~,"', 'she', 'said', '~.']],
    ['apostrophe inside a word stays', "let's go", ["let's", 'go']],
    ['a word of punctuation only stays whole', 'wait -- what?!', ['wait', '--', 'what', '~?!']],
    ['trailing run takes every trailing mark', 'end...)', ['end', '~...)']],
    ['Unicode punctuation and letters', '¿Qué? «très» naïve', ['¿', '~Qué', '~?', '«', '~très', '~»', 'naïve']],
    ['empty and blank texts', '   ', []],
  ])('%s', (_, text, want) => {
    expect(show(text)).toEqual(want);
  });
});

// A diff as a compact line: " same", "-removed", "+added"; glued tokens marked "~".
const line = (entries: Entry[]) =>
  entries.map((e) => `${{ same: ' ', removed: '-', added: '+' }[e.kind]}${e.token.start ? '' : '~'}${e.token.text}`);

describe('diff', () => {
  it.each([
    ['identical texts', 'a b c', 'a b c', [' a', ' b', ' c']],
    ['a word inserted in the middle', 'a c', 'a b c', [' a', '+b', ' c']],
    ['a word dropped', 'a b c', 'a c', [' a', '-b', ' c']],
    ['a replacement: the removal first', 'a x c', 'a y c', [' a', '-x', '+y', ' c']],
    ['case matters', 'so yes', 'So yes', ['-so', '+So', ' yes']],
    ['everything new', 'um', 'Right.', ['-um', '+Right', '+~.']],
    ['from nothing', '', 'Hi', ['+Hi']],
    [
      'a comma glued to a kept word stays before the replaced word',
      'I think so',
      'I think, yes',
      [' I', ' think', '+~,', '-so', '+yes'],
    ],
    [
      'a filler between commas',
      'I think, um, we go',
      'I think we go',
      [' I', ' think', '-~,', '-um', '-~,', ' we', ' go'],
    ],
  ])('%s', (_, heard, polished, want) => {
    expect(line(diff(heard, polished))).toEqual(want);
  });

  it('takes kept tokens from the polished side', () => {
    const d = diff('a b', 'a b');
    expect(d.every((e) => e.kind === 'same')).toBe(true);
  });

  it('aligns up to the limit and gives up beyond it', () => {
    // 2000 × 2000 middle tokens: exactly the limit, still aligned.
    const words = (n: number, w: string) => Array.from({ length: n }, (_, i) => `${w}${i}`);
    const heard = ['S', ...words(2000, 'h'), 'E'];
    const polished = ['S', ...words(1000, 'p'), ...words(1000, 'h'), 'E'];
    expect(2000 * 2000).toBe(ALIGN_LIMIT);
    const aligned = diff(heard.join(' '), polished.join(' '));
    expect(aligned.filter((e) => e.kind === 'same')).toHaveLength(1002);
    // One more polished token: every heard middle token removed, then every polished one added.
    const over = diff(heard.join(' '), [...polished.slice(0, -1), 'extra', 'E'].join(' '));
    const kinds = over.map((e) => e.kind);
    expect(kinds.slice(1, 2001).every((k) => k === 'removed')).toBe(true);
    expect(kinds.slice(2001, 4002).every((k) => k === 'added')).toBe(true);
    expect(kinds[0]).toBe('same');
    expect(kinds[kinds.length - 1]).toBe('same');
  });
});

describe('regroup', () => {
  const e = (kind: Entry['kind'], text: string, start = true): Entry => ({ kind, token: { text, start } });
  it.each([
    ['additions move after removals', [e('added', 'y'), e('removed', 'x')], ['-x', '+y']],
    ['glued leading additions stay in front', [e('added', ',', false), e('added', 'y'), e('removed', 'x')], ['+~,', '-x', '+y']],
    [
      'but not when the first removal is itself glued',
      [e('added', ',', false), e('removed', '.', false), e('added', 'y')],
      ['-~.', '+~,', '+y'],
    ],
    ['runs are regrouped one by one', [e('added', 'b'), e('removed', 'a'), e('same', 'k'), e('added', 'd'), e('removed', 'c')], ['-a', '+b', ' k', '-c', '+d']],
  ])('%s', (_, entries, want) => {
    expect(line(regroup(entries))).toEqual(want);
  });
});

describe('segments and the change count', () => {
  it.each([
    [
      'first word recased, full stop added',
      'hello world',
      'Hello world.',
      [['removed', 'hello', false], ['added', 'Hello', false], ['same', 'world', false], ['added', '.', true]],
      2,
    ],
    ['lets becomes let’s', 'lets go', "let's go", [['removed', 'lets', false], ['added', "let's", false], ['same', 'go', false]], 1],
    [
      'comma added, next word replaced',
      'I think so',
      'I think, yes',
      [['same', 'I think', false], ['added', ',', true], ['removed', 'so', false], ['added', 'yes', false]],
      1,
    ],
    ['filler removed', 'I think, um, we go', 'I think we go', [['same', 'I think', false], ['removed', ', um,', true], ['same', 'we go', false]], 1],
    ['nothing changed', 'same text.', 'same text.', [['same', 'same text.', false]], 0],
  ])('%s', (_, heard, polished, want, count) => {
    const segs = segments(diff(heard, polished));
    expect(segs.map((s) => [s.kind, s.text, s.glued])).toEqual(want);
    expect(changeCount(segs)).toBe(count);
  });

  it('labels one change in the singular', () => {
    expect([0, 1, 2].map(changesLabel)).toEqual(['0 changes', '1 change', '2 changes']);
  });
});

describe('the card’s state', () => {
  const a: Card = { heard: 'um hi', polished: 'Hi.', id: 7 };
  const b: Card = { heard: 'um hi', polished: 'Hello.', id: 7 };
  const pill: Shown = { card: a, view: 'pill', busy: false, rating: null };
  const panel: Shown = { ...pill, view: 'panel' };

  it.each<[string, Shown | null, Input, Shown | null]>([
    ['a card from nothing is a pill', null, { type: 'card', card: a }, pill],
    ['a card over an open panel without a retry: a pill, rating gone', { ...panel, rating: 1 }, { type: 'card', card: a }, pill],
    ['a retry’s answer opens as a panel, same texts keep the rating', { ...panel, busy: true, rating: -1 }, { type: 'card', card: a }, { ...panel, rating: -1 }],
    ['a retry’s answer with new text drops the rating', { ...pill, busy: true, rating: 1 }, { type: 'card', card: b }, { card: b, view: 'panel', busy: false, rating: null }],
    ['open', pill, { type: 'open' }, panel],
    ['open from nothing', null, { type: 'open' }, null],
    ['close', panel, { type: 'close' }, null],
    ['expire', pill, { type: 'expire' }, null],
    ['retry marks busy', panel, { type: 'retry' }, { ...panel, busy: true }],
    ['retry from nothing', null, { type: 'retry' }, null],
    ['rate', panel, { type: 'rate', rating: 1 }, { ...panel, rating: 1 }],
    ['rate the other way', { ...panel, rating: 1 }, { type: 'rate', rating: -1 }, { ...panel, rating: -1 }],
    ['rate the same again clears it', { ...panel, rating: 1 }, { type: 'rate', rating: 1 }, panel],
    ['rate from nothing', null, { type: 'rate', rating: 1 }, null],
  ])('%s', (_, from, input, want) => {
    expect(step(from, input)).toEqual(want);
  });

  it('keeps the same state object when nothing changes, so its timer runs on', () => {
    expect(step(panel, { type: 'open' })).toBe(panel);
    const busy = { ...panel, busy: true };
    expect(step(busy, { type: 'retry' })).toBe(busy);
  });
});
