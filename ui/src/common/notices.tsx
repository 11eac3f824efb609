// Notices: short toasts at the top centre of the main window. A notice with an id replaces an
// earlier one with the same id; one without a duration stays until closed or dismissed.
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

  const remove = useCallback((key: number) => {
    setShown((all) => all.filter((n) => n.key !== key));
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.delete(key);
  }, []);

  const api = useMemo<NoticeApi>(
    () => ({
      show(notice) {
        const key = next.current++;
        setShown((all) => [...all.filter((n) => !notice.id || n.id !== notice.id), { ...notice, key }]);
        if (notice.durationMs)
          timers.current.set(
            key,
            setTimeout(() => remove(key), notice.durationMs),
          );
      },
      dismiss(id) {
        setShown((all) => all.filter((n) => n.id !== id));
      },
    }),
    [remove],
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
