// The voice languages the wizard offers: "Auto", English, then the others by their English
// names in the locale's order.
const OTHERS = [
  'bg', 'hr', 'cs', 'da', 'nl', 'et', 'fi', 'fr', 'de', 'el', 'hu', 'it', 'lv', 'lt', 'mt', 'pl', 'pt',
  'ro', 'sk', 'sl', 'es', 'sv', 'ru', 'uk', 'hi', 'zh', 'ja', 'ko', 'ar', 'tr', 'id', 'vi', 'he', 'th',
];

function englishName(code: string): string {
  try {
    const name = new Intl.DisplayNames(['en'], { type: 'language', fallback: 'none' }).of(code);
    return name || code;
  } catch {
    return code;
  }
}

export function voiceLanguages(locale?: string): { value: string; label: string }[] {
  const others = OTHERS.map((code) => ({ value: code, label: englishName(code) })).sort((a, b) =>
    a.label.localeCompare(b.label, locale),
  );
  return [{ value: 'auto', label: 'Auto (system language)' }, { value: 'en', label: 'English' }, ...others];
}
