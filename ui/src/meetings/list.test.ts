import { describe, expect, it } from 'vitest';

import { type MeetingSummary, dayGroups, dayLabel, lengthLabel, rowDetail, statusLabel, visibleMeetings } from './list';

const now = new Date(2026, 2, 2, 9, 0);
const at = (d: number, h = 12, m = 0) => new Date(2026, 2, d, h, m).getTime();
const month = (ms: number) => new Date(ms).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });

describe('day groups', () => {
  it.each([
    [at(2, 0, 0), 'Today'],
    [at(1, 23, 59), 'Yesterday'],
    [at(1, 0, 0), 'Yesterday'],
    [at(0, 23, 59), 'Saturday'], // Feb 28
    [new Date(2026, 1, 24, 0, 0).getTime(), 'Tuesday'],
    // A week ago is a weekday of its own no more: it would read as this one's.
    [new Date(2026, 1, 23, 23, 59).getTime(), month(new Date(2026, 1, 23).getTime())],
    [new Date(2025, 11, 3).getTime(), month(new Date(2025, 11, 3).getTime())],
  ])('%s', (ms, label) => expect(dayLabel(ms, now)).toBe(label));

  it('sorts newest first and joins consecutive meetings of one label', () => {
    const ms = [
      { id: 1, started_at: at(1, 10) },
      { id: 2, started_at: at(2, 8) },
      { id: 3, started_at: at(1, 11) },
      { id: 4, started_at: new Date(2026, 0, 5).getTime() },
      { id: 5, started_at: at(2, 8) },
    ];
    expect(dayGroups(ms, now).map((g) => [g.label, g.meetings.map((m) => m.id)])).toEqual([
      ['Today', [5, 2]],
      ['Yesterday', [3, 1]],
      [month(new Date(2026, 0, 5).getTime()), [4]],
    ]);
  });
});

describe('rows', () => {
  const m = (x: Partial<MeetingSummary>): MeetingSummary => ({ id: 1, title: 'T', status: 'ready', started_at: 0, speakers: 2, duration_s: 600, ...x });
  it.each([
    [59, '<1 min'],
    [60, '1 min'],
    [90, '2 min'],
    [0, '<1 min'],
    [null, 'length unknown'],
  ])('length of %s s', (s, label) => expect(lengthLabel(s)).toBe(label));
  it.each([
    [{}, '', '2 speakers · 10 min'],
    [{ speakers: 1, duration_s: 59 }, 'Alpha, Beta', '1 speaker · <1 min · Alpha, Beta'],
    [{ type: 'memo', duration_s: 90 }, '', 'Quick voice note · 2 min'],
    [{ speakers: 0, duration_s: null }, '', '0 speakers · length unknown'],
    [{ status: 'recording' }, '', '2 speakers'],
    [{ status: 'prepared' }, 'P', 'Prepared · P'],
  ])('detail %j', (x, names, text) => expect(rowDetail(m(x), names)).toBe(text));
  it.each([
    ['prepared', true, false, 'Not recorded yet'],
    ['recording', true, false, 'Catching up'],
    ['recording', true, true, "Couldn't be finished"],
    ['queued', true, false, 'Queued until online'],
    ['queued', false, false, 'Waiting for sign-in'],
    ['failed', true, false, "Summary didn't finish"],
    ['ready', true, false, null],
  ])('status %s (unfinished %s)', (s, signedIn, unfinished, label) =>
    expect(statusLabel(s, signedIn, unfinished)).toBe(label));

  it('filters out the live meeting, by project, then by title or summary', () => {
    const list = [
      m({ id: 1, title: 'Weekly', summary: ['a', 'b', 'We cut the Budget'] }),
      m({ id: 2, title: 'Budget review' }),
      m({ id: 3, title: 'Other' }),
    ];
    const tags = new Map([[1, [7]], [3, [7]]]);
    const ids = (o: Partial<Parameters<typeof visibleMeetings>[1]>) =>
      visibleMeetings(list, { liveId: null, filter: null, tags, query: '', ...o }).map((x) => x.id);
    expect(ids({ query: ' budget ' })).toEqual([1, 2]);
    expect(ids({ filter: 7, query: 'budget' })).toEqual([1]);
    expect(ids({ liveId: 1, filter: 7 })).toEqual([3]);
    expect(ids({ filter: 8 })).toEqual([]);
  });
});
