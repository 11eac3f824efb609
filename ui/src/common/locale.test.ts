import { afterEach, describe, expect, it } from 'vitest';

import { dayLabel, groupHistory, languageOptions } from '../dictation/history';
import { dayLabel as meetingDay, rowTime } from '../meetings/list';
import { addedLabel } from '../knowledge/rules';
import { filterOptions, shortDate } from '../todos/rules';
import { fold } from './choice';
import { appLocale, dateFormat, loadAppLocale, safeLocale, setAppLocale } from './locale';

// What a web view or a caller may hold for a locale, and the tag the interface uses instead.
const CASES: [unknown, string][] = [
  ['en-GB', 'en-GB'],
  ['de-de', 'de-DE'],
  ['sr-latn-rs', 'sr-Latn-RS'],
  ['ca-ES-valencia', 'ca-ES-valencia'],
  ['zh-Hant-TW', 'zh-Hant-TW'],
  ['en-US-u-hc-h23', 'en-US-u-hc-h23'],
  // POSIX names, as WebKitGTK hands them through.
  ['C', 'en'],
  ['POSIX', 'en'],
  ['C.UTF-8', 'en'],
  ['de_DE.UTF-8@euro', 'en'],
  ['sr_RS@latin', 'en'],
  ['en_US', 'en'],
  // Not tags at all.
  ['', 'en'],
  ['  ', 'en'],
  ['x-private', 'en'],
  ['en--US', 'en'],
  [undefined, 'en'],
  [null, 'en'],
  [42, 'en'],
  [{}, 'en'],
];

afterEach(() => setAppLocale('en'));

describe('safeLocale', () => {
  it.each(CASES)('%j gives %s', (tag, want) => {
    expect(safeLocale(tag)).toBe(want);
  });
});

describe('the rules that format or sort', () => {
  const now = new Date(2026, 2, 2, 9);
  const old = new Date(2026, 1, 10, 9).getTime();

  it.each(CASES)('never throw for %j as the app locale or an argument', (tag) => {
    setAppLocale(tag);
    const options = languageOptions(tag as string);
    expect(options).toHaveLength(36);
    expect(languageOptions()).toEqual(options);
    expect(dayLabel(old, now, tag as string)).toMatch(/\d/);
    expect(groupHistory([{ id: 1, at: old } as never], new Set(), now, tag as string)).toHaveLength(1);
    expect(shortDate(old)).toMatch(/\d/);
    expect(filterOptions([]).people).toEqual([{ value: '', label: 'Anyone' }]);
    expect(fold('ÀB')).toBe('ab');
  });

  it('format with the app locale', () => {
    setAppLocale('de-DE');
    expect(shortDate(old)).toBe('10. Feb.');
    expect(meetingDay(old, now)).toBe('Februar 2026');
    // The list's day headings are the locale's words, as its dates are.
    expect([now.getTime(), now.getTime() - 86_400_000, new Date(2026, 1, 27, 9).getTime()].map((at) => meetingDay(at, now))).toEqual([
      'Heute',
      'Gestern',
      'Freitag',
    ]);
    expect(rowTime({ id: 1, title: '', status: 'done', started_at: now.getTime() }, 'Heute')).toBe('9:00');
    // So are the dictation history's and the documents' days.
    const days = [now.getTime(), now.getTime() - 86_400_000];
    expect(days.map((at) => dayLabel(at, now, 'de-DE'))).toEqual(['Heute', 'Gestern']);
    expect(days.map((at) => addedLabel(at, now))).toEqual(['Heute', 'Gestern']);
    setAppLocale('en-GB');
    expect(shortDate(old)).toBe('10 Feb');
    expect(meetingDay(old, now)).toBe('February 2026');
    expect(rowTime({ id: 1, title: '', status: 'done', started_at: old }, 'Tuesday')).toBe('10 Feb 9:00');
    expect(rowTime({ id: 1, title: '', status: 'done', started_at: now.getTime() }, 'Today')).toBe('9:00');
  });

  it('formats in the time zone the machine is in now', () => {
    const zone = process.env.TZ;
    try {
      setAppLocale('en-GB');
      const at = Date.UTC(2026, 1, 10, 9, 0);
      process.env.TZ = 'UTC';
      expect(dateFormat({ hour: 'numeric', minute: '2-digit' }).format(at)).toBe('9:00');
      process.env.TZ = 'Asia/Tokyo';
      expect(dateFormat({ hour: 'numeric', minute: '2-digit' }).format(at)).toBe('18:00');
    } finally {
      process.env.TZ = zone;
    }
  });
});

describe('loadAppLocale', () => {
  it.each<[string, () => Promise<unknown>, string]>([
    ['the core tag', () => Promise.resolve('de-DE'), 'de-DE'],
    ['a POSIX name', () => Promise.resolve('C'), 'en'],
    ['no answer', () => Promise.reject(new Error('Command system_locale not allowed by ACL')), 'en'],
  ])('keeps %s', async (_, ask, want) => {
    setAppLocale('fr');
    await loadAppLocale(ask);
    expect(appLocale()).toBe(want);
  });
});
