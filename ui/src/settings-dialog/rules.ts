// Small rules of the settings pages.
import { platform } from '../common/platform';
import { labelOf } from '../overlays/shortcuts';

export const SETTINGS_TABS = ['General', 'System', 'Meetings', 'Dictation', 'Live Answers', 'To-dos', 'AI apps', 'Shortcuts'];
export const ACCOUNT_TABS = ['Account', 'Privacy'];

// The tab shown for a requested one: "General" for a name not in the lists, and for
// "Live Answers" while its flag is off.
export function shownTab(requested: string, answers: boolean): string {
  const known = [...SETTINGS_TABS, ...ACCOUNT_TABS];
  if (!known.includes(requested) || (requested === 'Live Answers' && !answers)) return 'General';
  return requested;
}

// The style record with one kind changed; "As heard" leaves the kind out.
export function styleWith(styles: Record<string, string>, kind: string, value: string): Record<string, string> {
  const next = { ...styles };
  if (value === 'heard') delete next[kind];
  else next[kind] = value;
  return next;
}

export interface Mic {
  name: string;
  transport: string;
  default: boolean;
}

export function readMics(raw: unknown): Mic[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((m) =>
    typeof m === 'object' && m !== null && typeof m.name === 'string'
      ? [{ name: m.name, transport: String(m.transport ?? 'other'), default: m.default === true }]
      : [],
  );
}

// The built-in microphone row shows with a Bluetooth default device and a built-in one listed.
export function builtInRowShown(headsetMic: boolean, mics: Mic[]): boolean {
  return headsetMic && mics.some((m) => m.default && m.transport === 'bluetooth') && mics.some((m) => m.transport === 'built_in');
}

export type FeedbackFailure = { kind: 'retry' | 'signin' | 'other'; text: string };

export function feedbackFailure(text: string): FeedbackFailure {
  if (text === 'NOT_SENT') return { kind: 'retry', text: "Your feedback didn't go through." };
  if (text === 'SIGN_IN_AGAIN') return { kind: 'signin', text: 'Sign in again to send feedback, or email us instead.' };
  return { kind: 'other', text };
}

// The address of a mailto link, for the copy notice.
export function mailAddress(link: string): string | null {
  const m = /^mailto:([^?]+)/i.exec(link);
  return m ? decodeURIComponent(m[1]) : null;
}

// Whether windows can be kept out of screen captures, as stealth_status answers it, with the
// reason as a sentence when they can't.
export interface CaptureHiding {
  available: boolean;
  reason: string;
}

export function readCaptureHiding(raw: unknown): CaptureHiding {
  const r = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const text = typeof r.reason === 'string' && r.reason.trim() ? r.reason.trim() : 'not available on this system';
  const reason = text.charAt(0).toUpperCase() + text.slice(1);
  return { available: r.available === true, reason: /[.!?]$/.test(reason) ? reason : `${reason}.` };
}

// What the System page says about the ways back to the window. Without a tray host there is no
// tray icon: nothing mentions it, and there is no switch to hide it. The window shortcut goes by
// its name in the shortcut sheet.
export function waysBackTexts(trayHost: boolean): { taskbar: string; hideTray: string | null } {
  const shortcut = `the ${labelOf('toggleWindow')} shortcut`;
  if (!trayHost)
    return {
      taskbar: `Off, Quill leaves the taskbar and the app switcher. The ${platform.voiceBar} and ${shortcut} still open it.`,
      hideTray: null,
    };
  return {
    taskbar: `Off, Quill leaves the taskbar and the app switcher. The ${platform.trayIcon}, the ${platform.voiceBar} and ${shortcut} still open it.`,
    hideTray: `Removes the ${platform.trayIcon}. The ${platform.dockIcon}, the ${platform.voiceBar} or ${shortcut} still open the app.`,
  };
}
