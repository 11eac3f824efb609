import { describe, expect, it } from 'vitest';

import {
  type Exclusions,
  excludedRows,
  groupHistory,
  keepPeriod,
  languageOptions,
  readEntries,
  readExclusions,
  savedText,
  withTyped,
  withoutRow,
} from './history';

describe('time saved', () => {
  it.each([
    [0, null],
    [59_999, null],
    [60_000, 'About 1 min saved'],
    [7_200_000, 'About 2 h saved'],
    [3_900_000, 'About 1 h 5 min saved'],
    [3_659_999, 'About 1 h saved'],
    [Number.NaN, null],
  ])('%d ms reads %j', (ms, text) => expect(savedText(ms)).toBe(text));
});

describe('history groups', () => {
  // Local time is UTC under the test runner's TZ; the dates below are read in it.
  const now = new Date(2026, 2, 4, 9, 0);
  const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();
  const entry = (id: number, when: number) => ({ id, at: when, text: `t${id}`, appName: null, words: 1, heard: null });

  it('sorts newest first and groups by Today, Yesterday and the long date', () => {
    const entries = [entry(1, at(2, 23, 59)), entry(2, at(4, 0, 0)), entry(3, at(3, 23, 59)), entry(4, at(4, 8)), entry(5, at(3, 0, 0))];
    const groups = groupHistory(entries, new Set(), now, 'en-GB');
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ['Today', [4, 2]],
      ['Yesterday', [3, 5]],
      // The long date as this runtime's own date data writes it ("Monday 2 March"; "Monday, 2
      // March" with an older ICU, as Debian 12's).
      [new Intl.DateTimeFormat('en-GB', { weekday: 'long', day: 'numeric', month: 'long' }).format(at(2, 12)), [1]],
    ]);
  });

  it('leaves out the entries waiting for deletion, dropping an emptied day', () => {
    const groups = groupHistory([entry(1, at(4, 1)), entry(2, at(3, 1))], new Set([2]), now, 'en-GB');
    expect(groups.map((g) => g.label)).toEqual(['Today']);
  });

  it('reads entries defensively', () => {
    expect(readEntries([{ id: 1, at: 5, text: 'x', appName: '', words: 2 }, { id: 'x' }])).toEqual([
      { id: 1, at: 5, text: 'x', appName: null, words: 2, heard: null },
    ]);
  });
});

describe('history settings', () => {
  it.each([
    [7, 'for 7 days'],
    [90, 'for 90 days'],
    [-1, 'until you delete them'],
  ])('%d days is kept %j', (days, text) => expect(keepPeriod(days)).toBe(text));
});

describe('the apps never kept', () => {
  // The core's answer, cut down: two default apps, one of them removed, a default app of another
  // kind of desktop (unlisted here, still excluded), and one added app.
  const lists: Exclusions = readExclusions({
    defaults: [
      { name: 'KeePassXC', ids: ['KeePassXC', 'org.keepassxc.KeePassXC'], listed: true },
      { name: 'XTerm', ids: ['xterm', 'uxterm'] },
      { name: 'iTerm', ids: ['com.googlecode.iterm2'], listed: false },
      { name: 7 },
    ],
    excluded: ['KeePassXC', 'org.keepassxc.KeePassXC', 'com.googlecode.iterm2', 'Slack'],
    removed: ['xterm', 'uxterm'],
  });
  const KEPT = ['KeePassXC', 'org.keepassxc.KeePassXC', 'com.googlecode.iterm2', 'Slack'];

  it('shows the listed default apps by name, then the added ones as typed', () => {
    expect(excludedRows(lists)).toEqual([
      { name: 'KeePassXC', ids: ['KeePassXC', 'org.keepassxc.KeePassXC'], isDefault: true },
      { name: 'Slack', ids: ['Slack'], isDefault: false },
    ]);
    expect(readExclusions(null)).toEqual({ defaults: [], excluded: [], removed: [] });
  });

  it('removes a default app whole and remembers it, and an added one only from the list; an unlisted app stays', () => {
    const [keepass, slack] = excludedRows(lists);
    expect(withoutRow(lists, keepass)).toEqual({
      excluded: ['com.googlecode.iterm2', 'Slack'],
      removed: ['xterm', 'uxterm', 'KeePassXC', 'org.keepassxc.KeePassXC'],
    });
    expect(withoutRow(lists, slack)).toEqual({
      excluded: ['KeePassXC', 'org.keepassxc.KeePassXC', 'com.googlecode.iterm2'],
      removed: ['xterm', 'uxterm'],
    });
  });

  it.each([
    ['slack', null],
    ['   ', null],
    ['org.keepassxc.keepassxc', null],
    ['com.googlecode.iterm2', null],
    ['  Zoom ', { excluded: [...KEPT, 'Zoom'], removed: ['xterm', 'uxterm'] }],
    // A removed default comes back whole, by its name or any of its identifiers.
    ['xterm', { excluded: [...KEPT, 'xterm', 'uxterm'], removed: [] }],
    ['XTerm', { excluded: [...KEPT, 'xterm', 'uxterm'], removed: [] }],
    // The name of an unlisted app is an app name like any other: it gets a line of its own.
    ['iTerm', { excluded: [...KEPT, 'iTerm'], removed: ['xterm', 'uxterm'] }],
  ])('adding %j gives %j', (typed, out) => expect(withTyped(lists, typed)).toEqual(out));
});

describe('the language choices', () => {
  it('start with Auto and English, then sort the rest by English name', () => {
    const options = languageOptions('en');
    expect(options).toHaveLength(36);
    expect(options.slice(0, 2).map((o) => o.value)).toEqual(['auto', 'en']);
    const labels = options.slice(2).map((o) => o.label);
    expect(labels.slice(0, 4)).toEqual(['Arabic', 'Bulgarian', 'Chinese', 'Croatian']);
    expect(labels).toEqual([...labels].sort((a, b) => a.localeCompare(b, 'en')));
    expect(options.find((o) => o.value === 'mt')?.label).toBe('Maltese');
  });
});
