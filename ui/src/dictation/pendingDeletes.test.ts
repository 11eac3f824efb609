import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>();
vi.mock('../shell', () => ({ invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args) }));

const { PendingDeletes, UNDO_MS, sendLeftoverDeletes } = await import('./pendingDeletes');

// The window's storage as the held deletes see it.
const storage = new Map<string, string>();
beforeEach(() => {
  vi.useFakeTimers();
  storage.clear();
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  vi.stubGlobal('window', {
    localStorage: {
      getItem: (k: string) => storage.get(k) ?? null,
      setItem: (k: string, v: string) => void storage.set(k, v),
      removeItem: (k: string) => void storage.delete(k),
    },
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const sentIds = () => invoke.mock.calls.filter(([c]) => c === 'delete_dictation').map(([, a]) => a?.id);

describe('held dictation deletes', () => {
  it('sends after the undo time, and never one that was undone', async () => {
    const sent: number[] = [];
    const held = new PendingDeletes({ sent: (id) => sent.push(id), failed: () => {} });
    held.hold(1);
    held.hold(2);
    expect(held.undo(2)).toBe(true);
    await vi.advanceTimersByTimeAsync(UNDO_MS - 1);
    expect(sentIds()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sentIds()).toEqual([1]);
    expect(sent).toEqual([1]);
    expect(held.undo(1)).toBe(false);
    await vi.advanceTimersByTimeAsync(UNDO_MS * 2);
    expect(sentIds()).toEqual([1]);
    expect(storage.size).toBe(0);
  });

  it('sends everything held at once when flushed, each once', async () => {
    const held = new PendingDeletes({ sent: () => {}, failed: () => {} });
    held.hold(3);
    held.hold(4);
    held.flush();
    await vi.advanceTimersByTimeAsync(UNDO_MS * 2);
    expect(sentIds()).toEqual([3, 4]);
  });

  it('reports a refused delete so the entry shows again', async () => {
    invoke.mockRejectedValue('locked');
    const failed: [number, unknown][] = [];
    const held = new PendingDeletes({ sent: () => {}, failed: (id, e) => failed.push([id, e]) });
    held.hold(5);
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(failed).toEqual([[5, 'locked']]);
  });

  it('keeps a held delete in storage until it is sent, and a new window sends it', async () => {
    const held = new PendingDeletes({ sent: () => {}, failed: () => {} });
    held.hold(6);
    expect(storage.get('quill_pending_dictation_deletes')).toBe('[6]');
    // The window goes away before the timer: the next one finds the id and sends it.
    vi.clearAllTimers();
    sendLeftoverDeletes();
    expect(sentIds()).toEqual([6]);
    expect(storage.size).toBe(0);
  });

  it('keeps a delete cut off by the window unloading for the next window to send', async () => {
    invoke.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    const failed: number[] = [];
    const held = new PendingDeletes({ sent: () => {}, failed: (id) => failed.push(id) });
    held.hold(7);
    held.flush(true);
    await vi.advanceTimersByTimeAsync(UNDO_MS * 2);
    expect(failed).toEqual([]);
    expect(storage.get('quill_pending_dictation_deletes')).toBe('[7]');
    sendLeftoverDeletes();
    expect(sentIds()).toEqual([7, 7]);
  });
});
