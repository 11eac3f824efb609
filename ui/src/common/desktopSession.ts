// The desktop session as the core sees it ("get_desktop_session", read once and again at each
// "desktop-session" event): whether Quill's shortcuts reach it from every app, whether a hold
// works (GNOME's own shortcuts tell one only by the key's repeat), whether the desktop's shortcut portal still
// waits for the user to add Quill's shortcuts in its dialog, whether Escape cancels a dictation
// from every app, and whether dictation can type into every app.
// Every text that promises shortcuts or typing in any app is made here from it, so it says what
// holds in this session.
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../shell';
import { NewestRead } from './newestRead';

export interface DesktopSession {
  // "x11", "wayland" or "other"
  type: string;
  desktop: string;
  // "x11-grabs", "portal", "gnome-custom" or "x11-apps-only"
  shortcuts: string;
  // "x11-paste", "portal-keyboard" or "clipboard-only"
  insertion: string;
  shortcutsEverywhere: boolean;
  holdToDictate: boolean;
  // The desktop's portal is there but has not bound Quill's shortcuts: the user adds them in its
  // dialog ("Add Keyboard Shortcuts" on GNOME 48).
  shortcutsToAdd: boolean;
  escapeEverywhere: boolean;
  typesEverywhere: boolean;
  // Pastes into Wayland apps wait for the user to allow the desktop's keyboard, asked at the
  // first one.
  keyboardToAllow: boolean;
  gnomeShortcutsPossible: boolean;
  // The desktop's own words for a bound shortcut, by combination.
  triggers: Record<string, string>;
}

// What an X11 session gives, and what is assumed until the core has said otherwise.
export const EVERY_APP: DesktopSession = {
  type: 'x11',
  desktop: '',
  shortcuts: 'x11-grabs',
  insertion: 'x11-paste',
  shortcutsEverywhere: true,
  holdToDictate: true,
  shortcutsToAdd: false,
  escapeEverywhere: true,
  typesEverywhere: true,
  keyboardToAllow: false,
  gnomeShortcutsPossible: false,
  triggers: {},
};

export function asDesktopSession(value: unknown): DesktopSession {
  if (!value || typeof value !== 'object') return EVERY_APP;
  const v = value as Record<string, unknown>;
  const text = (k: string, d: string) => (typeof v[k] === 'string' ? (v[k] as string) : d);
  const flag = (k: string, d: boolean) => (typeof v[k] === 'boolean' ? (v[k] as boolean) : d);
  const triggers: Record<string, string> = {};
  if (v.triggers && typeof v.triggers === 'object')
    for (const [k, t] of Object.entries(v.triggers as Record<string, unknown>)) if (typeof t === 'string') triggers[k] = t;
  return {
    type: text('type', EVERY_APP.type),
    desktop: text('desktop', ''),
    shortcuts: text('shortcuts', EVERY_APP.shortcuts),
    insertion: text('insertion', EVERY_APP.insertion),
    shortcutsEverywhere: flag('shortcutsEverywhere', true),
    holdToDictate: flag('holdToDictate', true),
    shortcutsToAdd: flag('shortcutsToAdd', false),
    escapeEverywhere: flag('escapeEverywhere', true),
    typesEverywhere: flag('typesEverywhere', true),
    keyboardToAllow: flag('keyboardToAllow', false),
    gnomeShortcutsPossible: flag('gnomeShortcutsPossible', false),
    triggers,
  };
}

// The same sentence as the core's: why a GNOME shortcut starts and stops dictation where the
// keyboard doesn't repeat.
export const PRESS_ONLY_SENTENCE =
  'GNOME tells Quill a shortcut is held only by its key repeat, which is off, so dictation starts at a press and stops at the next.';

// Why a hold through GNOME's own shortcuts needs a moment: GNOME tells it by the key's repeat.
export const HELD_BY_REPEAT_SENTENCE =
  "GNOME tells Quill a shortcut is held by its key repeat, so hold to dictate works; a press let go before the keyboard's repeat delay counts as a tap.";

// The dictate row's label in the shortcut sheet: how this session dictates with the key.
export function dictateLabel(s: DesktopSession): string {
  return s.holdToDictate ? 'Dictate (hold or double-tap)' : 'Dictate (press to start, press to stop)';
}

// Where the desktop's shortcut portal asks the user first: what to do there.
const ADD_IN_DIALOG =
  'once you add Quill\'s shortcuts in your desktop\'s dialog ("Add Keyboard Shortcuts" on GNOME: click Add)';

// The guide's first line: how to dictate and where the words go, for this session.
export function dictateLine(s: DesktopSession, keys: string): string {
  const how = s.holdToDictate ? `Hold ${keys} and speak` : `Press ${keys}, speak, then press it again`;
  const where = !s.typesEverywhere
    ? 'to type into X11 apps (in Wayland apps your words are copied, to paste with Ctrl+V)'
    : s.keyboardToAllow
      ? 'to type into any app (the first time in a Wayland app, your desktop asks you to allow it)'
      : 'to type into any app';
  let keysWhere = '';
  if (s.shortcuts === 'portal' && s.shortcutsToAdd)
    keysWhere = ` In this Wayland session ${keys} works in every app ${ADD_IN_DIALOG}; until then, while an X11 app is in front.`;
  else if (s.shortcuts === 'portal')
    keysWhere = s.escapeEverywhere
      ? ' Esc cancels a dictation in any app too.'
      : ' Esc cancels a dictation only while an X11 app is in front.';
  else if (!s.shortcutsEverywhere)
    keysWhere = ` In this Wayland session ${keys} works while an X11 app is in front; elsewhere, click the voice bar.`;
  return `${how} ${where}, or record notes in Meetings.${keysWhere}`;
}

// What the shortcut sheet says about this session; null where every shortcut works everywhere
// as it is shown.
export function shortcutsNote(s: DesktopSession): string | null {
  if (s.shortcuts === 'gnome-custom')
    return `Quill's shortcuts are in GNOME's own keyboard shortcuts, so they work in every app. ${s.holdToDictate ? HELD_BY_REPEAT_SENTENCE : PRESS_ONLY_SENTENCE}`;
  if (s.shortcuts === 'portal' && s.shortcutsToAdd)
    return `Your desktop gives Quill its shortcuts in every app ${ADD_IN_DIALOG}. Until then they reach Quill only while an X11 app is in front.`;
  if (s.shortcuts === 'portal') {
    const escape = s.escapeEverywhere
      ? 'hold to dictate works wherever you are, and Esc cancels a dictation there too'
      : 'hold to dictate works wherever you are; Esc cancels a dictation only while an X11 app is in front, until you add it in the second dialog your desktop shows when Quill starts';
    return `Your desktop gives Quill its shortcuts in every app: ${escape}. Where it assigned other keys, they are shown under each shortcut.`;
  }
  if (s.shortcutsEverywhere) return null;
  if (s.gnomeShortcutsPossible)
    return 'In this Wayland session, shortcuts reach Quill only while an X11 app is in front. Quill can add them to GNOME\'s own keyboard shortcuts so they work in every app.';
  return 'In this Wayland session, shortcuts reach Quill only while an X11 app is in front: this desktop lets no other program have shortcuts. The voice bar works everywhere.';
}

// Whether to offer adding, or taking out, GNOME's custom shortcuts.
export function gnomeOffer(s: DesktopSession): 'add' | 'remove' | null {
  if (s.shortcuts === 'gnome-custom') return 'remove';
  if (s.gnomeShortcutsPossible && !s.shortcutsEverywhere) return 'add';
  return null;
}

// The session, followed; and the user's yes or no to GNOME's shortcuts.
export function useDesktopSession(): DesktopSession & { setGnomeShortcuts(on: boolean): Promise<void> } {
  const [state, setState] = useState<DesktopSession>(EVERY_APP);
  const reads = useRef(new NewestRead());
  const read = useCallback(
    () =>
      reads.current
        .run(invoke<unknown>('get_desktop_session'), (v) => setState(asDesktopSession(v)))
        .catch((e) => console.warn('get_desktop_session failed:', e)),
    [],
  );
  useEffect(() => {
    let live = true;
    void read();
    const stop = listen<unknown>('desktop-session', (e) => live && setState(asDesktopSession(e.payload)));
    return () => {
      live = false;
      void stop.then((f) => f());
    };
  }, [read]);
  const setGnomeShortcuts = useCallback(async (on: boolean) => {
    setState(asDesktopSession(await invoke<unknown>('set_gnome_shortcuts', { on })));
  }, []);
  return { ...state, setGnomeShortcuts };
}
