// The main window's own keys: the page acts on them while the window has the focus. None of them
// may become a global shortcut: a grab of one would take it from the window and from every other
// program. The core keeps the same table (`shell::WINDOW_KEYS`) for the shortcuts it registers.
import { displayForm, registeredKeys } from '../common/combo';

export type WindowKeyId = 'quit' | 'sidebar' | 'search';

export interface WindowKey {
  id: WindowKeyId;
  combination: string;
  // What the key does, as the sentence that refuses it names it.
  what: string;
}

export const WINDOW_KEYS: readonly WindowKey[] = [
  { id: 'quit', combination: 'CommandOrControl+Q', what: 'Quit Quill' },
  { id: 'sidebar', combination: 'CommandOrControl+\\', what: 'Collapse sidebar' },
  { id: 'search', combination: 'CommandOrControl+K', what: 'Search' },
];

export function windowKey(id: WindowKeyId): WindowKey {
  return WINDOW_KEYS.find((k) => k.id === id)!;
}

export type KeyEvent = Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey'>;

// The window key a press is: Control and the key, no other modifier. For a letter, a layout
// without Latin letters gives the key in that letter's place, as the desktop's own shortcuts do
// (on AZERTY the "q" key is Ctrl+Q, the key in the Q place is Ctrl+A).
export function windowKeyOf(e: KeyEvent): WindowKey | null {
  if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return null;
  const key = e.key.toLowerCase();
  for (const k of WINDOW_KEYS) {
    const want = k.combination.slice(k.combination.lastIndexOf('+') + 1).toLowerCase();
    if (key === want) return k;
    if (/^[a-z]$/.test(want) && e.code === `Key${want.toUpperCase()}` && !/^[a-z]$/.test(key)) return k;
  }
  return null;
}

// The window key a stored combination names, in any spelling of the same keys.
export function windowKeyFor(combination: string): WindowKey | null {
  const keys = registeredKeys(combination);
  return keys ? (WINDOW_KEYS.find((k) => registeredKeys(k.combination) === keys) ?? null) : null;
}

// The shortcut sheet's refusal; the core refuses a voice shortcut with the same words.
export function windowKeyRefusal(k: WindowKey): string {
  return `${displayForm(k.combination)} is Quill's own window key (${k.what}), so it can't be a shortcut for every app. Pick another.`;
}
