// Notices: short toasts at the top centre of the main window. A notice with an id replaces an
// earlier one with the same id. A notice leaves after its duration; one without a duration
// leaves after DEFAULT_NOTICE_MS, unless it can be closed or shows work under way (kind
// "loading"): those stay until closed or dismissed. So no toast stays with no way to go.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { ReactNode } from 'react';

export interface Notice {
  id?: string;
  text: string;
  kind?: 'info' | 'error' | 'loading';
  durationMs?: number;
  closable?: boolean;
  action?: { label: string; run: () => void };
}

interface Shown extends Notice {
  key: number;
}

export const DEFAULT_NOTICE_MS = 8_000;

// How long a notice stays on screen; null: until it is closed or dismissed.
export function noticeLifetime(notice: Notice): number | null {
  if (notice.durationMs) return notice.durationMs;
  if (notice.closable || notice.kind === 'loading') return null;
  return DEFAULT_NOTICE_MS;
}

// The notices on screen once `notice` is shown: a later notice with an id takes the place of
// the earlier one with that id (which goes, as `replaced`); others are added below.
export function placeNotice<T extends Notice & { key: number }>(shown: T[], notice: T): { shown: T[]; replaced: T[] } {
  if (!notice.id) return { shown: [...shown, notice], replaced: [] };
  const replaced = shown.filter((n) => n.id === notice.id);
  return { shown: [...shown.filter((n) => n.id !== notice.id), notice], replaced };
}

interface NoticeApi {
  show(notice: Notice): void;
  dismiss(id: string): void;
}

const NoticeContext = createContext<NoticeApi>({ show: () => {}, dismiss: () => {} });

export function useNotices(): NoticeApi {
  return useContext(NoticeContext);
}

// A text shown as a sentence ends with a full stop; an empty one says something went wrong.
export function sentence(text: unknown): string {
  const t = typeof text === 'string' ? text.trim() : '';
  if (!t) return 'Something went wrong.';
  return /[.!?…]$/.test(t) ? t : `${t}.`;
}

export function NoticeArea({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<Shown[]>([]);
  const next = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const stopTimer = useCallback((key: number) => {
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.delete(key);
  }, []);

  // What is on screen, also kept here so that show() and dismiss() see it at once.
  const current = useRef<Shown[]>([]);
  const put = useCallback((all: Shown[]) => {
    current.current = all;
    setShown(all);
  }, []);

  const remove = useCallback(
    (key: number) => {
      put(current.current.filter((n) => n.key !== key));
      stopTimer(key);
    },
    [put, stopTimer],
  );

  const api = useMemo<NoticeApi>(
    () => ({
      show(notice) {
        const key = next.current++;
        const placed = placeNotice(current.current, { ...notice, key });
        placed.replaced.forEach((n) => stopTimer(n.key));
        put(placed.shown);
        const lifetime = noticeLifetime(notice);
        if (lifetime !== null)
          timers.current.set(
            key,
            setTimeout(() => remove(key), lifetime),
          );
      },
      dismiss(id) {
        current.current.filter((n) => n.id === id).forEach((n) => stopTimer(n.key));
        put(current.current.filter((n) => n.id !== id));
      },
    }),
    [put, remove, stopTimer],
  );

  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((t) => clearTimeout(t));
  }, []);

  return (
    <NoticeContext.Provider value={api}>
      {children}
      <div className="pointer-events-none fixed inset-x-0 top-3 z-50 flex flex-col items-center gap-2">
        {shown.map((n) => (
          <div
            key={n.key}
            role={n.kind === 'error' ? 'alert' : 'status'}
            data-notice={n.id ?? ''}
            className="pointer-events-auto flex max-w-[560px] items-center gap-3 rounded-[12px] bg-zinc-900/90 px-4 py-2 text-[13px] text-zinc-50 shadow-lg backdrop-blur"
          >
            {n.kind === 'loading' && (
              <span className="size-3 animate-spin rounded-full border-2 border-zinc-400 border-t-transparent" />
            )}
            <span className={n.kind === 'error' ? 'text-red-200' : undefined}>{n.text}</span>
            {n.action && (
              <button
                type="button"
                className="rounded-md bg-white/10 px-2 py-0.5 font-medium hover:bg-white/20"
                onClick={() => {
                  n.action?.run();
                  remove(n.key);
                }}
              >
                {n.action.label}
              </button>
            )}
            {n.closable && (
              <button
                type="button"
                aria-label="Close"
                className="text-zinc-400 hover:text-zinc-100"
                onClick={() => remove(n.key)}
              >
                ×
              </button>
            )}
          </div>
        ))}
      </div>
    </NoticeContext.Provider>
  );
}
