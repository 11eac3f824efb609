// The frame's rules that need no window: texts of the start-up notices, the ways back, the
// voice bar's configuration and capture protection.
import { displayForm, joinAnd } from '../common/combo';
import { platform } from '../common/platform';
import type { Settings } from './settings/schema';

const STORE_NAMES: Record<string, string> = {
  notes: 'meetings',
  history: 'dictation history',
  knowledge: 'documents',
};
const STORE_ORDER = ['notes', 'history', 'knowledge'];

// A store the core kept in memory for the run: its name, its file, and whether the file was
// made by a newer Quill (so reopening can't help).
interface HeldStore {
  name: string;
  file: string;
  newer: boolean;
}

function heldStores(stores: unknown): HeldStore[] {
  if (!Array.isArray(stores)) return [];
  const out: HeldStore[] = [];
  for (const s of stores) {
    if (typeof s !== 'object' || s === null) continue;
    const { name, file, newer } = s as Record<string, unknown>;
    if (typeof name !== 'string' || !(name in STORE_NAMES)) continue;
    out.push({ name, file: typeof file === 'string' ? file : '', newer: newer === true });
  }
  return out;
}

// The notice of the stores left in memory, and what the user can do about each kind: a file
// made by a newer Quill needs that Quill; one that couldn't be read may open next time, or be
// moved out of the way. While the meetings are in memory no meeting can be recorded.
export function storesNotice(stores: unknown): string | null {
  const held = heldStores(stores);
  const ordered = (newer: boolean) =>
    STORE_ORDER.flatMap((n) => held.filter((s) => s.name === n && s.newer === newer));
  const parts: string[] = [];
  const newer = ordered(true);
  if (newer.length > 0) {
    const meetings = newer.some((s) => s.name === 'notes');
    // "dictation history" alone is one thing; the others are many.
    const [were, them] = newer.length === 1 && newer[0].name === 'history' ? ['was', 'it'] : ['were', 'them'];
    parts.push(
      `Your saved ${joinAnd(newer.map((s) => STORE_NAMES[s.name]))} ${were} made by a newer Quill, and this one can't open ${them}.`,
      meetings
        ? `Anything new won't be kept after you quit, and meetings can't be recorded. Update Quill to use ${them} again.`
        : `Anything new won't be kept after you quit. Update Quill to use ${them} again.`,
    );
  }
  const unreadable = ordered(false);
  if (unreadable.length > 0) {
    const meetings = unreadable.find((s) => s.name === 'notes');
    parts.push(`Quill couldn't open your saved ${joinAnd(unreadable.map((s) => STORE_NAMES[s.name]))}.`);
    if (meetings) {
      parts.push(
        "Anything new won't be kept after you quit, and meetings can't be recorded. Quit and reopen Quill to try again.",
        `If that doesn't help, move ${meetings.file || 'notes.db'} out of the way and Quill starts a new one.`,
      );
    } else {
      parts.push("Anything new won't be kept after you quit. Quit and reopen Quill to try again.");
    }
  }
  return parts.length > 0 ? parts.join(' ') : null;
}

export function refusedKeysNotice(keys: string[]): string | null {
  if (keys.length === 0) return null;
  return `${joinAnd(keys.map(displayForm))} couldn't be used for Quill: another app or ${platform.systemName} has it. Pick another in Settings › Shortcuts.`;
}

export type Way = 'dock' | 'tray' | 'bar';

export function wayName(way: Way): string {
  return way === 'dock' ? platform.dockIcon : way === 'tray' ? platform.trayIcon : platform.voiceBar;
}

// Hiding one way of reopening the window is allowed while the "toggleWindow" shortcut is
// registered or one of the other two ways is still there.
export function mayHide(
  way: Way,
  s: Pick<Settings, 'showInDock' | 'hideTrayIcon' | 'showBarAlways'>,
  toggleRegistered: boolean,
): boolean {
  if (toggleRegistered) return true;
  const shown = { dock: s.showInDock, tray: !s.hideTrayIcon, bar: s.showBarAlways };
  return (Object.keys(shown) as Way[]).some((w) => w !== way && shown[w]);
}

export function hideRefusedText(way: Way, toggleWindow: string): string {
  return `Can't hide the ${wayName(way)}: the ${displayForm(toggleWindow)} shortcut isn't registered, so there would be no way to reopen the app.`;
}

export interface VoiceBarConfig {
  keys: { dictate: string; start: string };
  local: boolean;
}

export function voiceBarConfig(
  s: Pick<Settings, 'voiceShortcuts' | 'shortcuts' | 'cloudEnabled'>,
  recordingLocalOnly: boolean,
): VoiceBarConfig {
  return {
    keys: {
      dictate: displayForm(s.voiceShortcuts.dictate ?? ''),
      start: displayForm(s.shortcuts.recordNotes ?? ''),
    },
    local: !s.cloudEnabled || recordingLocalOnly,
  };
}

// Windows stay out of screen captures while something is being recorded or dictated and the
// user asked for it.
export function stealthWanted(hideFromCapture: boolean, busy: { recording: boolean; quickNote: boolean; dictating: boolean }) {
  return hideFromCapture && (busy.recording || busy.quickNote || busy.dictating);
}

// Which app shortcuts the window registers in its state.
export function activeShortcuts(
  shortcuts: Record<string, string>,
  state: { recording: boolean; compactPanel: boolean; enabled: boolean },
): [string, string][] {
  if (!state.enabled) return [];
  const actions = ['recordNotes', 'quickNote', 'quickTodo', 'toggleWindow'];
  if (state.recording) actions.push('muteMic');
  if (state.compactPanel) actions.push('toggleClickThrough', 'moveUp', 'moveDown', 'moveLeft', 'moveRight');
  return actions.filter((a) => shortcuts[a]).map((a) => [a, shortcuts[a]]);
}

// A window moved 50 points in a direction, kept inside the work area of its screen (physical
// pixels; `scale` pixels to a point).
export function movedWithin(
  at: { x: number; y: number },
  size: { width: number; height: number },
  area: { position: { x: number; y: number }; size: { width: number; height: number } },
  direction: 'moveUp' | 'moveDown' | 'moveLeft' | 'moveRight',
  scale: number,
): { x: number; y: number } {
  const step = 50 * scale;
  const dx = direction === 'moveLeft' ? -step : direction === 'moveRight' ? step : 0;
  const dy = direction === 'moveUp' ? -step : direction === 'moveDown' ? step : 0;
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));
  return {
    x: clamp(at.x + dx, area.position.x, area.position.x + area.size.width - size.width),
    y: clamp(at.y + dy, area.position.y, area.position.y + area.size.height - size.height),
  };
}

// The local calendar day as "YYYY-MM-DD".
export function localDay(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

const WEEK_MS = 7 * 24 * 3600 * 1000;

// Whether the voice bar gets the polish hint now, and the value "polishHintShown" takes then.
export function polishHint(
  s: Pick<
    Settings,
    | 'onboardingCompleted'
    | 'voiceOnboardingCompleted'
    | 'cloudEnabled'
    | 'cloudPolishSelection'
    | 'polishSelectionUsed'
    | 'polishHintSince'
    | 'polishHintShown'
  >,
  now: Date,
): { day: string; count: number } | null {
  const available = s.onboardingCompleted && s.voiceOnboardingCompleted;
  if (!available || !s.cloudEnabled || !s.cloudPolishSelection || s.polishSelectionUsed) return null;
  if (s.polishHintSince === null || now.getTime() - s.polishHintSince >= WEEK_MS) return null;
  const day = localDay(now);
  const count = s.polishHintShown && s.polishHintShown.day === day ? s.polishHintShown.count : 0;
  if (count >= 2) return null;
  return { day, count: count + 1 };
}

export function historyNoticeText(historyDays: number): string {
  const period = historyDays === -1 ? 'until you delete them' : `for ${historyDays} days`;
  return `Dictations are kept ${period}. Change in Settings.`;
}
