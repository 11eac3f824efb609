import { describe, expect, it } from 'vitest';

import {
  type Line,
  copyText,
  Grouping,
  filterLines,
  group,
  joinTexts,
  mergePartial,
  selectionText,
  shownPartials,
  speakers,
  timeLabel,
  turnTexts,
  unfinished,
  who,
} from './transcript';

let nextId = 1;
function line(text: string, start: number, end = start + 1_000, more: Partial<Line> = {}): Line {
  return { id: nextId++, note_id: 1, stream: 'system', start_ms: start, end_ms: end, text, ...more };
}
const mic = (text: string, start: number, end = start + 1_000) => line(text, start, end, { stream: 'mic' });

// The shown text of each bubble.
function shown(lines: Line[]): string[] {
  const turns = group(lines);
  return turnTexts(turns).map(joinTexts);
}

describe('labels and times', () => {
  it.each([
    [{ stream: 'mic' }, 'You'],
    [{ stream: 'system', speaker: 2, name: 'Ana' }, 'Ana'],
    [{ stream: 'system', speaker: 2 }, 'Speaker 2'],
    [{ stream: 'system' }, 'Them'],
  ])('%o is %s', (l, label) => {
    expect(who({ start_ms: 0, end_ms: 0, text: '', ...l } as Line)).toBe(label);
  });

  it.each([
    [0, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
  ])('%d ms reads %s', (ms, label) => {
    expect(timeLabel(ms)).toBe(label);
  });

  it('lists speakers once, in order, without the resume marker', () => {
    const list = speakers([
      mic('hi', 0),
      line('[Resumed]', 1),
      line('yo', 2, 3, { speaker: 3 }),
      line('ok', 4, 5, { speaker: 1, name: 'ana' }),
      mic('again', 6),
    ]);
    expect(list).toEqual([
      { who: 'You', initial: 'Y', hue: 210 },
      { who: 'Speaker 3', initial: '3', hue: 320 },
      { who: 'ana', initial: 'A', hue: 250 },
    ]);
  });
});

describe('grouping', () => {
  it('splits bubbles past 2 s and turns past 20 s', () => {
    const turns = group([line('One.', 0, 1_000), line('Two.', 3_001), line('Three.', 24_002)]);
    expect(turns.map((t) => [t.lines.length, t.first])).toEqual([
      [1, true],
      [1, false],
      [1, true],
    ]);
    const joined = group([line('One.', 0, 1_000), line('Two.', 3_000)]);
    expect(joined.map((t) => t.lines.length)).toEqual([2]);
  });

  it('starts a new turn for another speaker and for the resume marker', () => {
    const turns = group([mic('Hi.', 0), line('Hello.', 1_000), line('[Resumed]', 1_500), line('Back.', 2_000)]);
    expect(turns.map((t) => [t.who, t.first])).toEqual([
      ['You', true],
      ['Them', true],
      ['[Resumed]', true],
      ['Them', true],
    ]);
  });

  const words = (n: number, ends: number) =>
    Array.from({ length: n }, (_, i) => (i >= n - ends ? 'w.' : 'w')).join(' ');

  it.each([
    ['59 words, two ends', words(59, 2), 'More.', 1],
    ['60 words', words(60, 1), 'More.', 2],
    ['three sentence ends', words(10, 3), 'More.', 2],
    ['60 words, the next in lower case', words(60, 1), 'more.', 1],
    ['60 words ending unfinished', `${words(59, 1)} and`, 'More.', 1],
    ['180 words, the next in lower case', words(180, 1), 'more.', 2],
    // Words part at any white space, a run of it counting once.
    ['three ends parted by a tab, a line break and no-break spaces', ' w.\tw.\n\u00a0w.\u3000 ', 'More.', 2],
    ['60 words parted by runs of spaces', words(60, 1).replaceAll(' ', '  \u2009'), 'More.', 2],
    // Only a word's last character ends a sentence.
    ['stops inside words', 'x.y a.b w. w!', 'More.', 1],
    ['a stop before a closing quote', 'w.” w.) w. w.', 'More.', 1],
  ])('a bubble of %s', (_, first, next, bubbles) => {
    expect(group([line(first, 0, 1_000), line(next, 2_000)])).toHaveLength(bubbles);
  });

  it('groups the same turns a slice at a time as all at once', () => {
    // Two people taking turns, bubbles that fill up, a long pause and a resume.
    const lines = Array.from({ length: 60 }, (_, n) =>
      n === 40
        ? line('[Resumed]', n * 1_500, n * 1_500)
        : line(n % 5 === 4 ? 'That is all. Really. Done.' : `Part ${n} of it.`, n * 1_500 + (n === 30 ? 30_000 : 0), n * 1_500 + 1_000, {
            stream: Math.floor(n / 9) % 2 ? 'mic' : 'system',
          }),
    );
    const whole = group(lines);
    for (const step of [1, 2, 7, 59]) {
      const grouping = new Grouping(lines);
      for (let end = step; !grouping.done; end += step) {
        grouping.extend(end);
        expect(grouping.grouped).toBe(Math.min(end, lines.length));
      }
      expect(grouping.turns, `${step} at a time`).toEqual(whole);
    }
  });
});

describe('joining', () => {
  it.each([
    [['we went to the.', 'Office was closed'], 'We went to the office was closed'],
    [['I met Anna there and', 'Anna said'], 'I met Anna there and Anna said'],
    [['See you on Mon.', 'and then'], 'See you on Mon and then'],
    [['We did it etc.', 'and so on'], 'We did it etc. and so on'],
    [['Is it ready?', 'yes it is.'], 'Is it ready? Yes it is.'],
    [['We met J.', 'smith later.'], 'We met J. Smith later.'],
    [['so we and then.', 'Then left'], 'So we and then then left'],
    [['I think that', 'The plan works.'], 'I think that the plan works.'],
    [['we talked about', 'The budget.'], 'We talked about the budget.'],
    [['we talked about', 'Berlin today.'], 'We talked about Berlin today.'],
    [['the report is', 'It works.'], 'The report is it works.'],
    [['I went and', 'I left.'], 'I went and I left.'],
    [['wait —', '— no'], 'Wait — no'],
    [['ok', 'iPhone sales.'], 'Ok iPhone sales.'],
  ])('%o', (texts, joined) => {
    expect(shown(texts.map((t, i) => line(t, i * 1_000, i * 1_000 + 900)))).toEqual([joined]);
  });

  it('joins Japanese without spaces', () => {
    expect(shown([line('今日は', 0, 900), line('いい天気です。', 1_000)])).toEqual(['今日はいい天気です。']);
  });

  it('keeps a bubble lower-case after an unfinished line of the same speaker', () => {
    const texts = shown([line('and so the', 0, 1_000), line('plan is.', 4_000)]);
    expect(texts).toEqual(['And so the', 'plan is.']);
  });

  it('knows unfinished texts', () => {
    expect(unfinished('Done.')).toBe(false);
    expect(unfinished('Done."')).toBe(false);
    expect(unfinished('Done')).toBe(true);
    expect(unfinished('to the.')).toBe(true);
    expect(unfinished('but then.')).toBe(true);
  });
});

describe('partials', () => {
  it('keeps an unchanged text and its start, and expires after 10 s', () => {
    const a = mergePartial(undefined, 'so', 900, 1_000);
    expect(a).toEqual({ text: 'so', start_ms: 1_000, seen_ms: 1_000, speech_ms: 900 });
    expect(mergePartial(a, 'so', 900, 5_000)).toBe(a);
    const b = mergePartial(a, 'so the', 900, 5_000);
    expect(b).toMatchObject({ start_ms: 1_000, seen_ms: 5_000 });
    expect(shownPartials({ system: b }, 14_999)).toHaveLength(1);
    expect(shownPartials({ system: b }, 15_000)).toEqual([]);
    // A new text after expiry starts at the current time.
    expect(mergePartial(b, 'later', 16_000, 16_000).start_ms).toBe(16_000);
  });

  it('shows the microphone first, then the other side', () => {
    const p = { text: 'x', start_ms: 1, seen_ms: 1, speech_ms: 1 };
    expect(shownPartials({ system: { ...p, text: 's' }, mic: p }, 2).map((l) => [l.stream, l.partial])).toEqual([
      ['mic', true],
      ['system', true],
    ]);
  });
});

describe('search and copy', () => {
  it('filters by the query without case, never the resume marker', () => {
    const lines = [line('Budget talk', 0), line('[Resumed]', 1), line('no match', 2)];
    expect(filterLines(lines, '  ').length).toBe(3);
    expect(filterLines(lines, 'BUDGET').map((l) => l.text)).toEqual(['Budget talk']);
    expect(filterLines(lines, 'resumed')).toEqual([]);
  });

  it('copies a selection from the lines, drawn or not, with the heading of each turn it holds whole', () => {
    // Two bubbles of Them (the second a continuing one after 5 s), a resume, then You.
    const lines = [line('One.', 0, 1_000), line('Two.', 1_500, 2_000), line('Three.', 7_000), line('[Resumed]', 60_000, 60_000), mic('Four.', 61_000)];
    const turns = group(lines);
    const texts = turnTexts(turns);
    const END = Number.MAX_SAFE_INTEGER;
    const cases: [string, [number, number], [number, number], string][] = [
      ['all of it', [0, 0], [4, END], 'Them (0:00): One. Two.\n\nThree.\n\n— Resumed —\n\nYou (1:01): Four.'],
      ['from inside a line to inside another', [0, 2], [2, 3], 'e. Two.\n\nThr'],
      ['a turn from its second line', [1, 0], [1, END], 'Two.'],
      ['from the end of a line to the start of a later one', [1, 4], [4, 0], 'Three.\n\n— Resumed —'],
    ];
    for (const [what, [fl, fo], [tl, to], want] of cases)
      expect(selectionText(turns, (i) => texts[i], { line: fl, offset: fo }, { line: tl, offset: to }), what).toBe(want);
  });

  it('copies turns as paragraphs, sorted by start', () => {
    const text = copyText([
      line('Sure.', 3_000, 3_500),
      mic('Shall we start?', 0, 1_000),
      line('[Resumed]', 70_000, 70_000),
      line('Back again.', 71_000),
      line('And more.', 95_000),
    ]);
    expect(text).toBe(
      'You (0:00): Shall we start?\n\nThem (0:03): Sure.\n\n— Resumed —\n\nThem (1:11): Back again.\n\nThem (1:35): And more.',
    );
  });

  it('copies a continuing bubble without a header', () => {
    expect(copyText([line('One.', 0, 1_000), line('Two.', 5_000)])).toBe('Them (0:00): One.\n\nTwo.');
  });
});
