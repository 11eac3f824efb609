import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { setAppLocale } from '../common/locale';
import {
  type Note,
  type NoteLine,
  askOff,
  assignChanges,
  assignRows,
  canGoBackToPrepared,
  canRegenerate,
  deleteAsk,
  heardButton,
  initialTab,
  menuCloudOff,
  ownerDue,
  ownerNeedsName,
  speakerPieces,
  startLabel,
  subtitle,
  summaryWithoutNotes,
  tabs,
  typeLabel,
  youSaid,
} from './noteRules';

beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});

const mic = (start_ms: number, text: string): NoteLine => ({ stream: 'mic', start_ms, end_ms: start_ms + 1000, text });
const them = (start_ms: number, text: string, speaker: number | null = null, name: string | null = null, suggestion: string | null = null): NoteLine => ({
  stream: 'system',
  start_ms,
  end_ms: start_ms + 1000,
  text,
  speaker,
  name,
  suggestion,
});
const note = (over: Partial<Note> = {}): Note => ({
  id: 7,
  title: 'Sync',
  type: 'meeting',
  status: 'ready',
  started_at: Date.UTC(2026, 2, 2, 8, 5),
  duration_s: 754,
  planned_at: null,
  cleanup_mode: 'cloud',
  segments: [mic(0, 'hello')],
  thoughts: null,
  notes: null,
  ...over,
});

it.each([
  ['meeting', 'Meeting'],
  ['one_on_one', '1:1'],
  ['interview', 'Meeting'],
  ['memo', 'Quick voice note'],
  ['standup', 'standup'],
])('typeLabel %s', (type, want) => {
  expect(typeLabel(type)).toBe(want);
});

describe('header', () => {
  afterEach(() => setAppLocale('en'));

  // Days and times in the app's locale, as the meetings list writes them ("C" reads as "en").
  // ICU versions differ in the kind of space before "AM": spaces are compared as one.
  const planned = note({ status: 'prepared', planned_at: Date.UTC(2026, 2, 4, 13, 30) });
  it.each([
    ['de-DE', note(), '2. März 9:05 · 12:34'],
    ['de-DE', planned, 'Prepared · Mi., 4. März 14:30'],
    ['en-US', note(), 'Mar 2 9:05 AM · 12:34'],
    ['en-US', planned, 'Prepared · Wed, Mar 4 2:30 PM'],
    ['C', note(), 'Mar 2 9:05 AM · 12:34'],
    ['C', planned, 'Prepared · Wed, Mar 4 2:30 PM'],
    ['en-GB', note(), '2 Mar 9:05 · 12:34'],
    ['en-GB', note({ duration_s: null }), '2 Mar 9:05 · length unknown'],
    ['de-DE', note({ status: 'prepared' }), 'Prepared'],
  ])('subtitle in %s: %o', (locale, n, want) => {
    setAppLocale(locale);
    expect(subtitle(n).replace(/\s/g, ' ')).toBe(want);
  });

  it.each([
    ['prepared', 'Start recording'],
    ['ready', 'Resume'],
    ['failed', 'Resume'],
    ['recording', null],
    ['processing', null],
  ])('start button for %s', (status, want) => {
    expect(startLabel(note({ status }))).toBe(want);
  });

  it.each([
    ['cloud, ready, lines, Cloud on', note(), true, true],
    ['Cloud off', note(), false, false],
    ['kept as heard', note({ cleanup_mode: 'local_only' }), true, false],
    ['processing', note({ status: 'processing' }), true, false],
    ['no lines', note({ segments: [] }), true, false],
  ])('Regenerate summary: %s', (_, n, cloudOn, want) => {
    expect(canRegenerate(n, cloudOn)).toBe(want);
  });

  it.each([
    ['cloud meeting, Cloud off', note(), false, true],
    ['prepared', note({ status: 'prepared' }), false, false],
    ['Cloud on', note(), true, false],
    ['kept as heard', note({ cleanup_mode: 'local_only' }), false, false],
  ])('menu line "Cloud is disabled.": %s', (_, n, cloudOn, want) => {
    expect(menuCloudOff(n, cloudOn)).toBe(want);
  });

  it.each([
    ['without lines', note({ segments: [] }), null, true],
    ['only a resume marker', note({ segments: [mic(0, '[Resumed]')] }), null, true],
    ['with lines', note(), null, false],
    ['an empty memo', note({ segments: [], type: 'memo' }), null, false],
    ['already prepared', note({ segments: [], status: 'prepared' }), null, false],
    ['recording', note({ segments: [], status: 'recording' }), null, false],
    ['processing', note({ segments: [], status: 'processing' }), null, false],
    ['the live meeting', note({ segments: [], status: 'ready' }), 7, false],
  ])('Back to prepared: %s', (_, n, liveId, want) => {
    expect(canGoBackToPrepared(n, liveId)).toBe(want);
  });
});

describe('tabs', () => {
  it('a prepared meeting opens on My notes, any other on Summary', () => {
    expect(initialTab(note({ status: 'prepared' }))).toBe('thoughts');
    expect(initialTab(note({ status: 'failed' }))).toBe('summary');
  });
  it('Answers only with saved answers', () => {
    expect(tabs(false).map(([, l]) => l)).toEqual(['Summary', 'Transcript', 'My notes']);
    expect(tabs(true).map(([, l]) => l)).toEqual(['Summary', 'Transcript', 'Answers', 'My notes']);
  });
});

describe('summary without notes', () => {
  const on = { signedIn: true, cloudOn: true, liveId: null };
  it.each([
    ['processing', note({ status: 'processing' }), on, 'Writing your summary…', null],
    ['prepared', note({ status: 'prepared' }), on, 'Not recorded yet. Press Start recording when the meeting begins.', null],
    ['queued, signed out: no Write summary', note({ status: 'queued' }), { ...on, signedIn: false }, 'Sign in to write the summary.', 'signIn'],
    ['queued', note({ status: 'queued' }), on, "No internet connection. The summary will be written once you're connected.", 'write'],
    ['failed', note({ status: 'failed' }), on, "The summary didn't finish.", 'retry'],
    ['ready without notes', note(), on, 'No summary yet.', 'write'],
    ['no lines: no action', note({ segments: [] }), on, 'No summary yet.', null],
    ['kept as heard, Cloud on', note({ cleanup_mode: 'local_only' }), on, 'This note is kept as heard, so it has a transcript but no summary.', 'writeWithCloud'],
    ['kept as heard, Cloud off', note({ cleanup_mode: 'local_only' }), { ...on, cloudOn: false }, 'This note is kept as heard, so it has a transcript but no summary.', 'turnOnCloud'],
    ['kept as heard, the live meeting', note({ cleanup_mode: 'local_only' }), { ...on, liveId: 7 }, 'This note is kept as heard, so it has a transcript but no summary.', null],
  ])('%s', (_, n, inp, text, action) => {
    const got = summaryWithoutNotes(n, inp);
    expect([got.text, got.action]).toEqual([text, action]);
  });
});

describe('Ask box', () => {
  const base = { signedIn: true, cloudOn: true, liveId: null, recording: false, answersOn: false };
  it.each([
    ['open', note(), base, null],
    ['prepared', note({ status: 'prepared' }), base, 'Not recorded yet, so there is nothing to ask about.'],
    ['kept as heard, Cloud can write', note({ cleanup_mode: 'local_only' }), base, 'This note is kept as heard, so Ask is off. Write notes with Cloud to ask about it.'],
    ['kept as heard, Cloud off', note({ cleanup_mode: 'local_only' }), { ...base, cloudOn: false }, 'This note is kept as heard, so Ask is off.'],
    ['Cloud off', note(), { ...base, cloudOn: false }, 'Cloud is disabled, so Ask is off.'],
    ['no lines while recording', note({ segments: [], status: 'recording' }), { ...base, recording: true }, 'Nothing said yet.'],
    ['no lines', note({ segments: [] }), base, 'No speech was captured, so there is nothing to ask about.'],
    ['Live Answers takes the questions even when off', note({ segments: [] }), { ...base, cloudOn: false, answersOn: true }, null],
  ])('%s', (_, n, inp, want) => {
    expect(askOff(n, inp)?.reason ?? null).toBe(want);
  });
});

describe('speaker links', () => {
  const names = (pieces: { text: string; speaker?: string }[]) => pieces.filter((p) => p.speaker).map((p) => p.speaker);
  it.each([
    ['Ann does not link Annual', 'Annual plan by Ann.', ['Ann'], ['Ann']],
    ['no digit glued on', 'Ann2 and Ann', ['Ann'], ['Ann']],
    ['longest first', 'Ann Lee and Ann agreed', ['Ann', 'Ann Lee'], ['Ann Lee', 'Ann']],
    ['letters outside ASCII count as letters', 'Zoë Zoëy Zoë', ['Zoë'], ['Zoë', 'Zoë']],
    ['no names', 'Ann agreed', [], []],
  ])('%s', (_, text, list, want) => {
    const pieces = speakerPieces(text, list);
    expect(pieces.map((p) => p.text).join('')).toBe(text);
    expect(names(pieces)).toEqual(want);
  });

  it('hints at naming when an owner is an unnamed speaker of the meeting', () => {
    const segs = [them(0, 'a', 1, 'Ann'), them(1000, 'b', 2)];
    const withOwner = (owner: string) => note({ segments: segs, notes: { action_items: [{ text: 'x', owner }] } });
    expect(ownerNeedsName(withOwner('Speaker 2'))).toBe(true);
    expect(ownerNeedsName(withOwner('Speaker 1'))).toBe(false); // named already
    expect(ownerNeedsName(withOwner('Speaker 3'))).toBe(false); // not in this meeting
  });

  it.each([
    ['Ann', '2026-03-04', '(Ann, due 2026-03-04)'],
    ['Ann', null, '(Ann)'],
    [null, 'Friday', '(due Friday)'],
    [null, null, ''],
  ])('ownerDue %s %s', (owner, due, want) => {
    expect(ownerDue(owner, due)).toBe(want);
  });
});

describe('Assign speakers', () => {
  const segs = [
    mic(0, 'mine is never listed'),
    them(1000, 'short', 2),
    them(2000, 'the longest line of two', 2, null, 'Bob'),
    them(3000, 'the longest line of two', 2),
    them(4000, 'a middle line', 2),
    them(5000, 'hi', 1, 'Ann'),
    them(6000, 'no number'),
  ];
  const rows = assignRows(note({ segments: segs }));

  it('one row per other-side speaker number, in order, with the two longest distinct lines', () => {
    expect(rows.map((r) => [r.speaker, r.who, r.name, r.quotes, r.suggestion])).toEqual([
      [1, 'Ann', 'Ann', ['hi'], null],
      [2, 'Speaker 2', '', ['the longest line of two', 'a middle line'], 'Bob'],
    ]);
  });

  it('sends only trimmed, non-empty, changed names', () => {
    expect(assignChanges(rows, { 1: ' Ann ', 2: '  ' })).toEqual([]);
    expect(assignChanges(rows, { 1: 'Anna', 2: ' Bob ' })).toEqual([
      [1, 'Anna'],
      [2, 'Bob'],
    ]);
  });

  it('offers the heard name only for an unnamed speaker with an empty field', () => {
    expect(heardButton(rows[1], '')).toBe('Bob');
    expect(heardButton(rows[1], 'Bo')).toBeNull();
    expect(heardButton({ ...rows[1], name: 'Robert' }, '')).toBeNull();
  });
});

describe('delete', () => {
  it.each([
    [1, true, 'Keep its 1 open to-do?', ['Keep', 'Delete them'], 'The note is deleted either way. This also removes its shared link.'],
    [3, false, 'Keep its 3 open to-dos?', ['Keep', 'Delete them'], 'The note is deleted either way.'],
    [0, true, null, ['Delete for good'], 'This also removes its shared link.'],
    [0, false, null, ['Delete for good'], ''],
  ])('%i open, shared %s', (n, shared, question, buttons, line) => {
    const ask = deleteAsk(n, shared);
    expect([ask.question, ask.buttons.map((b) => b.label), ask.note]).toEqual([question, buttons, line]);
  });
  it('Keep keeps the to-dos, the others do not', () => {
    expect(deleteAsk(2, false).buttons.map((b) => b.keepTodos)).toEqual([true, false]);
    expect(deleteAsk(0, false).buttons[0].keepTodos).toBe(false);
  });
});

describe('You said', () => {
  const answer = (asked_ms: number) => ({ asked_ms, question: 'q', answer: 'a' });
  it('takes the mic lines from the question until 30 s later or the next answer', () => {
    const segs = [mic(9_000, 'before'), them(10_500, 'theirs'), mic(11_000, 'one'), mic(10_000, 'zero'), mic(20_000, 'next'), mic(50_000, 'late'), mic(61_000, 'gone')];
    expect(youSaid([answer(10_000), answer(20_000)], segs)).toEqual(['zero one', 'next']);
    expect(youSaid([answer(30_000)], segs)).toEqual(['late']);
  });
});
