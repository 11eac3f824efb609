// Every text that names a key or a part of the desktop, in Linux words. The interface never
// writes a platform's word anywhere else.

// How one part of a combination is shown ("CommandOrControl" is the Control key here).
const KEY_NAMES: Record<string, string> = {
  CommandOrControl: 'Ctrl',
  CmdOrCtrl: 'Ctrl',
  Control: 'Ctrl',
  Shift: 'Shift',
  Alt: 'Alt',
  Super: 'Super',
  ArrowUp: '↑',
  ArrowDown: '↓',
  ArrowLeft: '←',
  ArrowRight: '→',
};

export const platform = {
  keyName: (part: string): string => KEY_NAMES[part] ?? part,
  // Joins the parts of a combination as the desktop writes them.
  keySeparator: '+',
  // Who else may hold a global shortcut.
  systemName: 'the desktop',
  dockIcon: 'taskbar entry',
  trayIcon: 'tray icon',
  voiceBar: 'Quill bar',
  // The headset whose microphone is slow to start, as people here meet it (no one brand).
  headsetMic: "A Bluetooth headset's mic",
  // The desktop's name for taking pictures of the screen.
  screenCapture: 'Screen capture',
  // Where launch at login is allowed: the XDG autostart folder, which "Open" shows.
  loginItems: 'the autostart folder',
  accessibilityNotice:
    'To type what you say into other apps, Quill needs the desktop’s accessibility support. Turn on Settings › Accessibility, then sign out and back in.',
  // The permission panel. The desktop has no address that opens one settings page, so a row
  // says where to go instead of offering a button that opens it.
  permissions: {
    micDenied: "Quill couldn't use the microphone. Check in your sound settings that the input isn't muted or blocked.",
    micNotFound: 'No microphone found. Check that a microphone is connected, then retry.',
    micUnreachable: "Could not access microphone. Check your sound settings' input device.",
    micNeverAsked: 'Not asked yet: allow the microphone when the desktop asks.',
    restartHint: 'Already turned it on? The desktop applies it only after the app restarts.',
    rows: {
      microphone: { where: 'Sound settings › Input', purpose: 'To hear you for dictation and notes.' },
      systemAudio: {
        where: 'Sound settings › Output (Quill records what the output device plays)',
        purpose: 'To hear the other people on a call.',
      },
      accessibility: {
        where: 'Settings › Accessibility (turn it on, then sign out and back in)',
        purpose: 'To paste dictation and read the participant list and who is speaking from Teams, Zoom or Meet.',
      },
      screenRecording: {
        where: 'Screen capture needs no permission on this desktop',
        purpose: 'To capture your screen when you analyze it in Answers. Captures are sent only when you press Analyze.',
      },
    },
  },
};
