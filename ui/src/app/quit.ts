// Quitting from the main window (Ctrl+Q and the sidebar's "Quit Quill"): the same exit as the
// tray's Quit, so the core asks first while a recording runs. Only the main window may call it.
import { invoke } from '../shell';
import { type KeyEvent, windowKey, windowKeyOf } from './windowKeys';

export const QUIT_LABEL = windowKey('quit').what;

export function quitApp(): void {
  invoke('quit_app').catch((e) => console.warn('quit_app failed:', e));
}

// Ctrl+Q, with no other modifier, not repeating (the window key's rule).
export function isQuitKey(e: KeyEvent & Pick<KeyboardEvent, 'repeat'>): boolean {
  return !e.repeat && windowKeyOf(e)?.id === 'quit';
}

// While something on the page records a key combination (the shortcut sheet), Ctrl+Q goes to
// the recorder, which refuses it, instead of quitting. Each hold gives the function that lets
// go of it.
let holds = 0;
export function holdQuitKey(): () => void {
  holds += 1;
  let held = true;
  return () => {
    if (held) holds -= 1;
    held = false;
  };
}

// Listens for Ctrl+Q on the page; the function that stops listening.
export function installQuitKey(target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (holds > 0 || !isQuitKey(e)) return;
    e.preventDefault();
    quitApp();
  };
  target.addEventListener('keydown', onKey, true);
  return () => target.removeEventListener('keydown', onKey, true);
}
