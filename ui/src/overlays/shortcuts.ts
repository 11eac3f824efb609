// The shortcut catalogue, the recorder's rule for turning a key press into a combination, and
// the conflict check. Here Control records as "CommandOrControl" (registered as Control), and a
// combination needs Control, Alt or Super; the window's own keys (Ctrl+Q ...) are refused.
// Conflicts compare the keys as they are registered, so two spellings of the same keys conflict.
import { APP_SHORTCUT_DEFAULTS, VOICE_SHORTCUT_DEFAULTS, type VoiceShortcuts } from '../app/settings/schema';
import { windowKeyFor, windowKeyOf, windowKeyRefusal } from '../app/windowKeys';
import { registeredKeys } from '../common/combo';

export type ShortcutGroup = 'voice' | 'application' | 'answer';

export const SHORTCUTS: { id: string; label: string; group: ShortcutGroup }[] = [
  { id: 'dictate', label: 'Dictate (hold or double-tap)', group: 'voice' },
  { id: 'pasteLast', label: 'Paste last', group: 'voice' },
  { id: 'polish', label: 'Polish last dictation', group: 'voice' },
  { id: 'polishSelection', label: 'Polish selected text', group: 'voice' },
  { id: 'recordNotes', label: 'Start meeting', group: 'application' },
  { id: 'quickNote', label: 'Quick voice note', group: 'application' },
  { id: 'quickTodo', label: 'Add a to-do', group: 'application' },
  { id: 'toggleWindow', label: 'Toggle Window', group: 'application' },
  { id: 'muteMic', label: 'Mute/Unmute Mic', group: 'application' },
  { id: 'toggleClickThrough', label: 'Click-through (side panel)', group: 'application' },
  { id: 'moveUp', label: 'Move side panel up', group: 'application' },
  { id: 'moveDown', label: 'Move side panel down', group: 'application' },
  { id: 'moveLeft', label: 'Move side panel left', group: 'application' },
  { id: 'moveRight', label: 'Move side panel right', group: 'application' },
  { id: 'prevPage', label: 'Previous answer', group: 'answer' },
  { id: 'nextPage', label: 'Next answer', group: 'answer' },
  { id: 'pinAnswer', label: 'Pin / unpin answer', group: 'answer' },
  { id: 'regenerateAnswer', label: 'Answer last 60 s', group: 'answer' },
  { id: 'captureScreen', label: 'Capture screen', group: 'answer' },
];

export const ANSWER_IDS = ['prevPage', 'nextPage', 'pinAnswer', 'regenerateAnswer', 'captureScreen'];
export const COMPACT_PANEL_IDS = ['toggleClickThrough', 'moveUp', 'moveDown', 'moveLeft', 'moveRight'];
export const VOICE_IDS: (keyof VoiceShortcuts)[] = ['dictate', 'pasteLast', 'polish', 'polishSelection'];
// The ones the sheet unregisters itself while a row records.
export const PAUSED_APP_IDS = ['recordNotes', 'quickNote', 'quickTodo', 'toggleWindow'];

export function labelOf(id: string): string {
  return SHORTCUTS.find((s) => s.id === id)?.label ?? id;
}

// Application ids in the sheet; the answer and compact-panel ids only with the "answers" flag.
export function sheetIds(answers: boolean): string[] {
  const base = ['recordNotes', 'quickNote', 'quickTodo', 'muteMic', 'toggleWindow'];
  return answers ? [...base, ...ANSWER_IDS, ...COMPACT_PANEL_IDS] : base;
}

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type RecordStep =
  | { kind: 'cancel' }
  | { kind: 'ignore' }
  | { kind: 'combination'; combination: string }
  // One of the window's own keys, refused with a sentence that says why.
  | { kind: 'windowKey'; refusal: string };

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'Super', 'AltGraph', 'Hyper']);

function keyName(key: string): string {
  if (key === ' ' || key === 'Spacebar') return 'Space';
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

// One key press while a row records.
export function recordStep(e: KeyPress): RecordStep {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'ignore' };
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return { kind: 'ignore' };
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('CommandOrControl');
  if (e.metaKey) parts.push('Super');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  parts.push(keyName(e.key));
  const combination = parts.join('+');
  const own = windowKeyOf(e) ?? windowKeyFor(combination);
  if (own) return { kind: 'windowKey', refusal: windowKeyRefusal(own) };
  return { kind: 'combination', combination };
}

// The id, other than `id`, that already holds these keys; null when none.
export function findConflict(
  id: string,
  combination: string,
  all: Record<string, string>,
): string | null {
  const keys = registeredKeys(combination);
  for (const [other, value] of Object.entries(all))
    if (other !== id && value && registeredKeys(value) === keys) return other;
  return null;
}

export function allShortcuts(shortcuts: Record<string, string>, voice: VoiceShortcuts): Record<string, string> {
  return { ...shortcuts, ...voice };
}

export const DEFAULTS = { app: APP_SHORTCUT_DEFAULTS, voice: VOICE_SHORTCUT_DEFAULTS };
