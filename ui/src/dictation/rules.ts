// The rules of the dictionary and snippet lists: trigger keys, the snippet editor's check and
// the list edits both sections make (each send carries the whole list).

export interface Snippet {
  trigger: string;
  text: string;
}

// Two triggers that say the same words share a key: lower-cased, cut at every run of characters
// that are neither letters nor digits, the pieces joined by single spaces.
export function triggerKey(trigger: string): string {
  return trigger
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((p) => p.length > 0)
    .join(' ');
}

// The stored "snippets" setting, keeping only well-formed entries.
export function readSnippets(raw: unknown): Snippet[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((s) =>
    typeof s === 'object' && s !== null && typeof s.trigger === 'string' && typeof s.text === 'string'
      ? [{ trigger: s.trigger, text: s.text }]
      : [],
  );
}

export type SnippetProblem = { kind: 'blank' } | { kind: 'duplicate'; text: string } | null;

// Checked on every keystroke against every snippet but the one at `index` (the list length for
// a new one).
export function snippetProblem(list: Snippet[], index: number, trigger: string, text: string): SnippetProblem {
  const key = triggerKey(trigger);
  if (!key || !text.trim()) return { kind: 'blank' };
  if (list.some((s, i) => i !== index && triggerKey(s.trigger) === key))
    return { kind: 'duplicate', text: `You already have a snippet for "${trigger.trim()}".` };
  return null;
}

// The list with the edited snippet stored (appended when `index` is past the end).
export function savedSnippet(list: Snippet[], index: number, trigger: string, text: string): Snippet[] {
  const item = { trigger: trigger.trim(), text };
  if (index >= list.length) return [...list, item];
  return list.map((s, i) => (i === index ? item : s));
}

export function without<T>(list: T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

// An undone removal: the item goes back at its former index of the list as it is now (at the end
// when the list got shorter meanwhile).
export function putBack<T>(list: T[], index: number, item: T): T[] {
  const at = Math.min(Math.max(index, 0), list.length);
  return [...list.slice(0, at), item, ...list.slice(at)];
}
