// Quitting from the main window (Ctrl+Q and the sidebar's "Quit Quill"): the same exit as the
// tray's Quit, so the core asks first while a recording runs. Only the main window may call it.
import { invoke } from '../shell';

export const QUIT_LABEL = 'Quit Quill';

export function quitApp(): void {
  invoke('quit_app').catch((e) => console.warn('quit_app failed:', e));
}

// Ctrl+Q, with no other modifier. On a layout without Latin letters the key in the Q place
// counts, as the desktop's own shortcuts do.
export function isQuitKey(e: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey' | 'repeat'>): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || e.repeat) return false;
  const key = e.key.toLowerCase();
  return key === 'q' || (e.code === 'KeyQ' && !/^[a-z]$/.test(key));
}

// While something on the page records a key combination (the shortcut sheet), Ctrl+Q is one
// more combination to record, not Quit. Each hold gives the function that lets go of it.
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
