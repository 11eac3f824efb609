// The dictation history as the page shows it: day groups, the time-saved line, the keep period,
// the apps never kept, and the voice language choices.

import { appLocale, dateFormat, midnight, relativeDay, safeLocale } from '../common/locale';

export interface DictationEntry {
  id: number;
  at: number;
  text: string;
  appName: string | null;
  words: number;
  heard: string | null;
}

export interface DictationStats {
  totalWords: number;
  wpm: number;
  streakDays: number;
  savedMs: number;
}

// Dictations a page of the history asks for: several screens, so scrolling asks seldom; and the
// most a read from its top asks for again (what the user had scrolled to).
export const HISTORY_PAGE = 100;
export const HISTORY_REREAD_MAX = 2_000;

export const NO_STATS: DictationStats = { totalWords: 0, wpm: 0, streakDays: 0, savedMs: 0 };

export function readEntries(raw: unknown): DictationEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((e) =>
    typeof e === 'object' && e !== null && typeof e.id === 'number' && typeof e.at === 'number'
      ? [
          {
            id: e.id,
            at: e.at,
            text: typeof e.text === 'string' ? e.text : '',
            appName: typeof e.appName === 'string' && e.appName ? e.appName : null,
            words: typeof e.words === 'number' ? e.words : 0,
            heard: typeof e.heard === 'string' ? e.heard : null,
          },
        ]
      : [],
  );
}

export function readStats(raw: unknown): DictationStats {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return { totalWords: n(r.totalWords), wpm: n(r.wpm), streakDays: n(r.streakDays), savedMs: n(r.savedMs) };
}

export function dayLabel(at: number, now: Date, locale: string = appLocale()): string {
  const tag = safeLocale(locale);
  if (at >= midnight(now)) return relativeDay(0, tag);
  if (at >= midnight(now, 1)) return relativeDay(-1, tag);
  return dateFormat({ weekday: 'long', day: 'numeric', month: 'long' }, tag).format(at);
}

export interface DayGroup {
  label: string;
  entries: DictationEntry[];
}

// Newest first, the entries waiting for their deletion left out, runs of one day label together.
export function groupHistory(entries: DictationEntry[], hidden: ReadonlySet<number>, now: Date, locale: string = appLocale()): DayGroup[] {
  const shown = entries.filter((e) => !hidden.has(e.id)).sort((a, b) => b.at - a.at);
  const groups: DayGroup[] = [];
  for (const e of shown) {
    const label = dayLabel(e.at, now, locale);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.entries.push(e);
    else groups.push({ label, entries: [e] });
  }
  return groups;
}

// "About 1 h 5 min saved"; nothing under a minute.
export function savedText(savedMs: number): string | null {
  if (!(savedMs >= 60_000)) return null;
  const h = Math.floor(savedMs / 3_600_000);
  const m = Math.floor((savedMs % 3_600_000) / 60_000);
  const parts = [h > 0 ? `${h} h` : '', m > 0 ? `${m} min` : ''].filter(Boolean);
  return `About ${parts.join(' ')} saved`;
}

export function keepPeriod(historyDays: number): string {
  return historyDays < 0 ? 'until you delete them' : `for ${historyDays} days`;
}

// The apps whose dictations are never kept, as the core merges its defaults with what the
// settings hold (history_excluded_apps): every default app by its name with the identifiers it
// is matched by, the whole excluded list, and the default identifiers the user took off it.
// A default app that isn't `listed` doesn't run on this kind of desktop: it stays excluded
// without a line of its own.
export interface ProtectedApp {
  name: string;
  ids: string[];
  listed: boolean;
}

export interface Exclusions {
  defaults: ProtectedApp[];
  excluded: string[];
  removed: string[];
}

// One line of "Never keep from these apps": a default app by its name, or an app the user added.
export interface ExcludedRow {
  name: string;
  ids: string[];
  isDefault: boolean;
}

// The two settings an edit writes: the whole list and the defaults taken off it.
export type ExclusionEdit = Pick<Exclusions, 'excluded' | 'removed'>;

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : []);

export function readExclusions(raw: unknown): Exclusions {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const defaults = (Array.isArray(r.defaults) ? r.defaults : []).flatMap((d) =>
    typeof d === 'object' && d !== null && typeof d.name === 'string'
      ? [{ name: d.name, ids: texts(d.ids), listed: d.listed !== false }]
      : [],
  );
  return { defaults, excluded: texts(r.excluded), removed: texts(r.removed) };
}

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();
const holds = (list: string[], item: string) => list.some((e) => same(e, item));

// The listed default apps still on the list, then the user's own entries as they were typed.
export function excludedRows(lists: Exclusions): ExcludedRow[] {
  const shown = lists.defaults.filter((app) => app.listed && app.ids.some((id) => holds(lists.excluded, id)));
  const own = lists.excluded.filter((e) => !lists.defaults.some((app) => holds(app.ids, e)));
  return [
    ...shown.map((app) => ({ name: app.name, ids: app.ids, isDefault: true })),
    ...own.map((e) => ({ name: e, ids: [e], isDefault: false })),
  ];
}

// The lists without one line; a default app is remembered as removed, so only it goes.
export function withoutRow(lists: Exclusions, row: ExcludedRow): ExclusionEdit {
  return {
    excluded: lists.excluded.filter((e) => !holds(row.ids, e)),
    removed: row.isDefault ? [...lists.removed, ...row.ids.filter((id) => !holds(lists.removed, id))] : lists.removed,
  };
}

// The lists with a typed app name added: trimmed; a removed default app named by its name or
// one of its identifiers comes back whole; null when the name is empty or already listed (in
// any case).
export function withTyped(lists: Exclusions, typed: string): ExclusionEdit | null {
  const name = typed.trim();
  if (!name) return null;
  const app = lists.defaults.find((a) => a.listed && (same(a.name, name) || holds(a.ids, name)));
  if (app) {
    if (app.ids.every((id) => holds(lists.excluded, id))) return null;
    return {
      excluded: [...lists.excluded, ...app.ids.filter((id) => !holds(lists.excluded, id))],
      removed: lists.removed.filter((id) => !holds(app.ids, id)),
    };
  }
  if (holds(lists.excluded, name)) return null;
  return { excluded: [...lists.excluded, name], removed: lists.removed };
}

const LANGUAGE_CODES = [
  'bg', 'hr', 'cs', 'da', 'nl', 'et', 'fi', 'fr', 'de', 'el', 'hu', 'it', 'lv', 'lt', 'mt', 'pl', 'pt',
  'ro', 'sk', 'sl', 'es', 'sv', 'ru', 'uk', 'hi', 'zh', 'ja', 'ko', 'ar', 'tr', 'id', 'vi', 'he', 'th',
];

// A language's English name (CLDR), or the code itself when none is known.
export function englishName(code: string): string {
  try {
    const name = new Intl.DisplayNames(['en'], { type: 'language', fallback: 'none' }).of(code);
    return name ?? code;
  } catch {
    return code;
  }
}

// "Auto" and English first, then the other languages by their English names in the locale's
// order.
export function languageOptions(locale: string = appLocale()): { value: string; label: string }[] {
  const checked = safeLocale(locale);
  const rest = LANGUAGE_CODES.map((code) => ({ value: code, label: englishName(code) })).sort((a, b) =>
    a.label.localeCompare(b.label, checked),
  );
  return [{ value: 'auto', label: 'Auto (system language)' }, { value: 'en', label: 'English' }, ...rest];
}
