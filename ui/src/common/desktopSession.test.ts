import { describe, expect, it } from 'vitest';

import { EVERY_APP, asDesktopSession, dictateLabel, dictateLine, gnomeOffer, shortcutsNote } from './desktopSession';

// As the core sends them for each way a session can go.
const X11 = asDesktopSession({ type: 'x11', shortcuts: 'x11-grabs', shortcutsEverywhere: true, holdToDictate: true, typesEverywhere: true });
const WAYLAND_BARE = asDesktopSession({
  type: 'wayland',
  shortcuts: 'x11-apps-only',
  shortcutsEverywhere: false,
  holdToDictate: true,
  typesEverywhere: true,
  gnomeShortcutsPossible: true,
});
// GNOME's own shortcuts with the keyboard's repeat on (a hold is told by it), and off.
const GNOME_HELD = asDesktopSession({
  type: 'wayland',
  shortcuts: 'gnome-custom',
  shortcutsEverywhere: true,
  holdToDictate: true,
  typesEverywhere: true,
});
const GNOME_SHORTCUTS = asDesktopSession({
  type: 'wayland',
  shortcuts: 'gnome-custom',
  shortcutsEverywhere: true,
  holdToDictate: false,
  typesEverywhere: false,
});
const PORTAL = asDesktopSession({
  type: 'wayland',
  shortcuts: 'portal',
  shortcutsEverywhere: true,
  holdToDictate: true,
  shortcutsToAdd: false,
  escapeEverywhere: true,
  typesEverywhere: true,
  triggers: { 'Control+Shift+Space': 'Meta+D', junk: 3 },
});
// The portal is there, its dialog not answered yet (or refused).
const PORTAL_TO_ADD = asDesktopSession({ ...PORTAL, shortcutsEverywhere: false, shortcutsToAdd: true, escapeEverywhere: false });

describe('desktop session', () => {
  it('says what holds in each session', () => {
    const cases: [string, ReturnType<typeof asDesktopSession>, string][] = [
      ['X11', X11, 'Hold Ctrl+Shift+Space and speak to type into any app, or record notes in Meetings.'],
      [
        'Wayland, keys only in X11 apps',
        WAYLAND_BARE,
        'Hold Ctrl+Shift+Space and speak to type into any app, or record notes in Meetings. In this Wayland session Ctrl+Shift+Space works while an X11 app is in front; elsewhere, click the voice bar.',
      ],
      [
        "GNOME's shortcuts, key repeat off, no keyboard",
        GNOME_SHORTCUTS,
        'Press Ctrl+Shift+Space, speak, then press it again to type into X11 apps (in Wayland apps your words are copied, to paste with Ctrl+V), or record notes in Meetings.',
      ],
      ["GNOME's shortcuts, key repeat on", GNOME_HELD, 'Hold Ctrl+Shift+Space and speak to type into any app, or record notes in Meetings.'],
      [
        "GNOME's shortcuts, the desktop's keyboard not allowed yet",
        { ...GNOME_HELD, keyboardToAllow: true },
        'Hold Ctrl+Shift+Space and speak to type into any app (the first time in a Wayland app, your desktop asks you to allow it), or record notes in Meetings.',
      ],
    ];
    for (const [, session, line] of cases) expect(dictateLine(session, 'Ctrl+Shift+Space')).toBe(line);
  });

  it("the portal's session says what the user gets once the shortcuts are added, Escape included", () => {
    const base = 'Hold Ctrl+Shift+Space and speak to type into any app, or record notes in Meetings.';
    const cases: [string, ReturnType<typeof asDesktopSession>, string, string][] = [
      [
        'not added yet',
        PORTAL_TO_ADD,
        `${base} In this Wayland session Ctrl+Shift+Space works in every app once you add Quill's shortcuts in your desktop's dialog ("Add Keyboard Shortcuts" on GNOME: click Add); until then, while an X11 app is in front.`,
        'Until then they reach Quill only while an X11 app is in front.',
      ],
      [
        'added, Escape too',
        PORTAL,
        `${base} Esc cancels a dictation in any app too.`,
        'hold to dictate works wherever you are, and Esc cancels a dictation there too.',
      ],
      [
        'added, Escape not',
        { ...PORTAL, escapeEverywhere: false },
        `${base} Esc cancels a dictation only while an X11 app is in front.`,
        'Esc cancels a dictation only while an X11 app is in front, until you add it in the second dialog',
      ],
    ];
    for (const [name, session, line, note] of cases) {
      expect(dictateLine(session, 'Ctrl+Shift+Space'), name).toBe(line);
      expect(shortcutsNote(session), name).toContain(note);
    }
    expect(shortcutsNote(PORTAL_TO_ADD)).toContain('"Add Keyboard Shortcuts" on GNOME: click Add');
    expect(gnomeOffer(PORTAL_TO_ADD)).toBeNull();
  });

  it('the sheet says one way to dictate for each session and offers GNOME only where it helps', () => {
    expect(shortcutsNote(X11)).toBeNull();
    // GNOME's own shortcuts: a hold by the key's repeat, or, with it off, press to start and stop.
    expect(shortcutsNote(GNOME_SHORTCUTS)).toContain('dictation starts at a press and stops at the next');
    expect(shortcutsNote(GNOME_SHORTCUTS)).not.toContain('hold to dictate works');
    expect(shortcutsNote(GNOME_HELD)).toContain('hold to dictate works');
    expect(shortcutsNote(GNOME_HELD)).not.toContain('stops at the next');
    for (const s of [X11, PORTAL, GNOME_HELD, WAYLAND_BARE]) expect(dictateLabel(s)).toBe('Dictate (hold or double-tap)');
    expect(dictateLabel(GNOME_SHORTCUTS)).toBe('Dictate (press to start, press to stop)');
    expect(shortcutsNote(WAYLAND_BARE)).toContain("add them to GNOME's own keyboard shortcuts");
    expect(shortcutsNote({ ...WAYLAND_BARE, gnomeShortcutsPossible: false })).toContain('this desktop lets no other program have shortcuts');
    expect(gnomeOffer(WAYLAND_BARE)).toBe('add');
    expect(gnomeOffer(GNOME_SHORTCUTS)).toBe('remove');
    expect(gnomeOffer(PORTAL)).toBeNull();
    expect(gnomeOffer(X11)).toBeNull();
    expect(PORTAL.triggers).toEqual({ 'Control+Shift+Space': 'Meta+D' });
  });

  it('an answer it cannot read promises what X11 gives', () => {
    expect(asDesktopSession(null)).toEqual(EVERY_APP);
    expect(asDesktopSession({ shortcutsEverywhere: 'yes' }).shortcutsEverywhere).toBe(true);
    expect(asDesktopSession({ escapeEverywhere: 1 }).escapeEverywhere).toBe(true);
    expect(asDesktopSession({}).shortcutsToAdd).toBe(false);
  });
});
