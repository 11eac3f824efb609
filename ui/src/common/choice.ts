// The drop-down choice's rules: the search rule, the type-ahead step, which options a search
// shows and where the floating list goes.

import { appLocale } from './locale';

export interface ChoiceOption {
  value: string | number;
  label: string;
  detail?: string;
}

export const TYPE_AHEAD_MS = 700;
export const SEARCH_AFTER = 8; // options after the first

export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase(appLocale());
}

export function matchesSearch(label: string, search: string): boolean {
  return fold(label).includes(fold(search.trim()));
}

export function hasSearch(options: ChoiceOption[]): boolean {
  return options.length - 1 > SEARCH_AFTER;
}

// The options shown for a search: the first one always, then the matches.
export function visibleOptions(options: ChoiceOption[], search: string): ChoiceOption[] {
  if (!search.trim()) return options;
  return options.filter((o, i) => i === 0 || matchesSearch(o.label, search));
}

export interface TypeAhead {
  text: string;
  at: number;
}

// One printable key of type-ahead at `now`: the new buffer and the new active index.
export function typeAhead(
  labels: string[],
  active: number,
  buffer: TypeAhead | null,
  char: string,
  now: number,
): { buffer: TypeAhead; active: number } {
  const text = buffer && now - buffer.at < TYPE_AHEAD_MS ? buffer.text + char : char;
  const next = { text, at: now };
  const wanted = fold(text);
  const start = text.length === 1 ? active + 1 : active;
  for (let i = 0; i < labels.length; i++) {
    const at = (((start + i) % labels.length) + labels.length) % labels.length;
    if (fold(labels[at]).startsWith(wanted)) return { buffer: next, active: at };
  }
  return { buffer: next, active };
}

export interface Placement {
  top: number;
  left: number;
  maxHeight: number;
  minWidth: number;
  above: boolean;
}

const GAP = 4;
const MARGIN = 8;
export const LIST_MAX_HEIGHT = 320;
export const LIST_MAX_WIDTH = 320; // 20rem

// Where the list of a button at `button` goes in a window of `view`, for a list `height` high.
export function placeList(
  button: { top: number; bottom: number; left: number; width: number },
  view: { width: number; height: number },
  height: number,
): Placement {
  const wanted = Math.min(height, LIST_MAX_HEIGHT);
  const below = view.height - button.bottom - GAP - MARGIN;
  const aboveRoom = button.top - GAP - MARGIN;
  const above = wanted > below && aboveRoom > below;
  const room = above ? aboveRoom : below;
  const maxHeight = Math.max(0, Math.min(LIST_MAX_HEIGHT, room));
  const shown = Math.min(wanted, maxHeight);
  const width = Math.min(Math.max(button.width, 0), LIST_MAX_WIDTH);
  const left = Math.max(MARGIN, Math.min(button.left, view.width - MARGIN - width));
  return {
    top: above ? button.top - GAP - shown : button.bottom + GAP,
    left,
    maxHeight,
    minWidth: button.width,
    above,
  };
}
