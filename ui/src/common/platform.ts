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
  // The command key of the window's own keys (Command on another system).
  commandKey: 'Ctrl',
  // Who else may hold a global shortcut.
  systemName: 'the desktop',
  dockIcon: 'taskbar entry',
  trayIcon: 'tray icon',
  voiceBar: 'Quill bar',
  accessibilityNotice:
    'To type what you say into other apps, Quill needs the desktop’s accessibility support. Turn on Settings › Accessibility, then sign out and back in.',
};
