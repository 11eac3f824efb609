import { describe, expect, it } from 'vitest';

import { EVERY_APP, asDesktopSession, dictateLine, gnomeOffer, shortcutsNote } from './desktopSession';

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
  typesEverywhere: true,
  triggers: { 'Control+Shift+Space': 'Meta+D', junk: 3 },
});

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
        "GNOME's shortcuts, no keyboard",
        GNOME_SHORTCUTS,
        'Press Ctrl+Shift+Space, speak, then press it again to type into X11 apps (in Wayland apps your words are copied, to paste with Ctrl+V), or record notes in Meetings.',
      ],
    ];
    for (const [, session, line] of cases) expect(dictateLine(session, 'Ctrl+Shift+Space')).toBe(line);
  });

  it('the sheet explains a press-only shortcut and offers GNOME only where it helps', () => {
    expect(shortcutsNote(X11)).toBeNull();
    expect(shortcutsNote(GNOME_SHORTCUTS)).toContain('press to start and press again to stop');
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
  });
});
