// Dictation deletes held back for their undo time. Each waits 5 s; then, or sooner when the
// page hides, the window unloads or the app quits, it is sent. The ids wait in local storage
// too, so a delete the window could not send before it went away is sent at the next start.
import { invoke } from '../shell';

export const UNDO_MS = 5_000;
const STORAGE_KEY = 'quill_pending_dictation_deletes';

function stored(): number[] {
  try {
    const v = JSON.parse(window.localStorage.getItem(STORAGE_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((n): n is number => typeof n === 'number') : [];
  } catch {
    return [];
  }
}

function store(ids: number[]): void {
  try {
    if (ids.length) window.localStorage.setItem(STORAGE_KEY, JSON.stringify(ids));
    else window.localStorage.removeItem(STORAGE_KEY);
  } catch {
    // Without storage the timers and the hide/unload sends still stand.
  }
}

export interface DeleteOutcome {
  sent(id: number): void;
  failed(id: number, error: unknown): void;
}

export class PendingDeletes {
  private timers = new Map<number, ReturnType<typeof setTimeout>>();

  constructor(private outcome: DeleteOutcome) {}

  setOutcome(outcome: DeleteOutcome): void {
    this.outcome = outcome;
  }

  has(id: number): boolean {
    return this.timers.has(id);
  }

  hold(id: number): void {
    if (this.timers.has(id)) return;
    store([...stored().filter((n) => n !== id), id]);
    this.timers.set(
      id,
      setTimeout(() => void this.send(id), UNDO_MS),
    );
  }

  // False when it was sent already.
  undo(id: number): boolean {
    const t = this.timers.get(id);
    if (t === undefined) return false;
    clearTimeout(t);
    this.timers.delete(id);
    store(stored().filter((n) => n !== id));
    return true;
  }

  // `leaving`: the page is unloading or the app quits, so a call may be cut off with it; such a
  // failure leaves the id stored for the next start to send.
  flush(leaving = false): void {
    for (const id of [...this.timers.keys()]) void this.send(id, leaving);
  }

  private async send(id: number, leaving = false): Promise<void> {
    const t = this.timers.get(id);
    if (t === undefined) return;
    clearTimeout(t);
    this.timers.delete(id);
    try {
      await invoke('delete_dictation', { id });
    } catch (e) {
      if (leaving) return;
      store(stored().filter((n) => n !== id));
      this.outcome.failed(id, e);
      return;
    }
    store(stored().filter((n) => n !== id));
    this.outcome.sent(id);
  }
}

// Deletes a previous window left waiting.
export function sendLeftoverDeletes(): void {
  const ids = stored();
  if (!ids.length) return;
  store([]);
  for (const id of ids) invoke('delete_dictation', { id }).catch((e) => console.warn('delete_dictation failed:', e));
}
