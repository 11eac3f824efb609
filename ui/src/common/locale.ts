// The interface's one locale: the BCP 47 tag the core works out from the process locale
// (`system_locale`), checked once more here. Every Intl call, localeCompare and toLocale*String
// of the interface takes appLocale() (or a fixed tag of its own), never the web view's
// navigator.language: the web view may hand a POSIX name such as "C" through, and Intl throws a
// RangeError on any tag it can't read.

const FALLBACK = 'en';

// The canonical form of `tag` when it is a well-formed language tag that Intl has data for
// (at least for its language); "en" otherwise.
export function safeLocale(tag: unknown): string {
  if (typeof tag !== 'string' || tag.trim() === '') return FALLBACK;
  try {
    const [canonical] = Intl.getCanonicalLocales(tag);
    if (!canonical || Intl.DateTimeFormat.supportedLocalesOf([canonical]).length === 0) return FALLBACK;
    return canonical;
  } catch {
    return FALLBACK;
  }
}

let current = FALLBACK;

export function appLocale(): string {
  return current;
}

export function setAppLocale(tag: unknown): void {
  current = safeLocale(tag);
}

// A date and time format, of the app locale unless a checked tag is given. Making one is costly
// (the engine builds its patterns from the locale's data) and every toLocale*String call makes
// one afresh: a list labelling its rows on each render made dozens at start, about 7 MiB and a
// good part of the page's CPU with a full list. One format per locale and options is kept
// instead (the options are the interface's own, a handful). A format keeps the time zone it was
// made in, so the key holds the zone's offset now: a user who travels gets new ones.
const formats = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(options: Intl.DateTimeFormatOptions, locale: string = current): Intl.DateTimeFormat {
  const key = `${locale} ${new Date().getTimezoneOffset()} ${JSON.stringify(options)}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    formats.set(key, format);
  }
  return format;
}

// Local midnight `daysBack` days before `now`'s day.
export function midnight(now: Date, daysBack = 0): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack).getTime();
}

// Today (0) and yesterday (-1) in the locale's own words, as a heading or a label starts
// ("Today", "Heute"), so they are the locale's as the dates beside them are.
const relativeWords = new Map<string, Intl.RelativeTimeFormat>();
export function relativeDay(days: number, locale: string = current): string {
  let words = relativeWords.get(locale);
  if (!words) {
    words = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    relativeWords.set(locale, words);
  }
  const word = words.format(days, 'day');
  return word.charAt(0).toLocaleUpperCase(locale) + word.slice(1);
}

// Asks the core for its tag once, before the page renders; a refused or failed call keeps "en".
export async function loadAppLocale(ask: () => Promise<unknown>): Promise<void> {
  try {
    setAppLocale(await ask());
  } catch {
    setAppLocale(FALLBACK);
  }
}
