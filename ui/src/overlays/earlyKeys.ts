// The keys typed into a window before its view can take them. The quick to-do box is built for
// each opening and has the focus before its page has loaded, so what the user types straight
// after the shortcut reaches a page without its input yet; the entry keeps it from its first
// moment, and the view takes it once its input is there.

export interface EarlyKeys {
  // The text typed (Backspace taken into account).
  text: string;
  // The last of Enter and Escape, when one was pressed: what the box does with that text.
  then: 'enter' | 'escape' | null;
}

let kept: EarlyKeys | null = null;
let taken: EarlyKeys | null = null;

function onKey(e: KeyboardEvent) {
  if (!kept || e.isComposing || e.ctrlKey || e.altKey || e.metaKey) return;
  if (e.key === 'Enter') kept.then = 'enter';
  else if (e.key === 'Escape') kept.then = 'escape';
  else if (kept.then !== null) return; // nothing after the box was sent or closed
  else if (e.key === 'Backspace') kept.text = [...kept.text].slice(0, -1).join('');
  else if ([...e.key].length === 1) kept.text += e.key;
  else return;
  e.preventDefault();
}

// Starts keeping the keys typed into the page.
export function keepEarlyKeys(): void {
  kept = { text: '', then: null };
  window.addEventListener('keydown', onKey, true);
}

// What was typed since keepEarlyKeys() (nothing if it never ran); keeping stops at the first
// call, and later calls give the same.
export function takeEarlyKeys(): EarlyKeys {
  if (!taken) {
    window.removeEventListener('keydown', onKey, true);
    taken = kept ?? { text: '', then: null };
    kept = null;
  }
  return taken;
}
