import { platform } from './platform';

// The parts of a combination, modifiers first. A "+" key follows a "+" separator: "Control++".
function comboParts(combination: string): string[] {
  return combination.endsWith('++') ? [...combination.slice(0, -2).split('+'), '+'] : combination.split('+');
}

// The display form of a combination ("Control+Shift+Space" shows as "Ctrl+Shift+Space").
export function displayParts(combination: string): string[] {
  if (!combination) return [];
  return comboParts(combination)
    .filter((p) => p !== '')
    .map(platform.keyName);
}

export function displayForm(combination: string): string {
  return displayParts(combination).join(platform.keySeparator);
}

// "a", "a and b", "a, b and c".
export function joinAnd(items: string[]): string {
  if (items.length <= 1) return items.join('');
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

const MODIFIER_CANON: Record<string, string> = {
  ctrl: 'ctrl',
  control: 'ctrl',
  commandorcontrol: 'ctrl',
  cmdorctrl: 'ctrl',
  alt: 'alt',
  option: 'alt',
  shift: 'shift',
  super: 'super',
  meta: 'super',
  cmd: 'super',
  command: 'super',
};
const MODIFIER_ORDER = ['ctrl', 'super', 'shift', 'alt'];
const KEY_CANON: Record<string, string> = {
  arrowup: 'up',
  arrowdown: 'down',
  arrowleft: 'left',
  arrowright: 'right',
  return: 'enter',
  esc: 'escape',
  '+': 'plus',
};

// The keys a combination registers, as one comparable text.
export function registeredKeys(combination: string): string {
  if (!combination) return '';
  const parts = comboParts(combination);
  const key = parts.pop()!.toLowerCase();
  const mods = new Set(parts.map((p) => MODIFIER_CANON[p.toLowerCase()] ?? p.toLowerCase()));
  return [...MODIFIER_ORDER.filter((m) => mods.has(m)), KEY_CANON[key] ?? key].join('+');
}
