// A long list that draws only the rows on screen plus a margin (windowing.ts). Rows are placed
// at their tops in a box as tall as the whole list, so the page's scroll bar spans the whole
// list; each drawn row's height is measured and kept by its key, unmeasured rows count by the
// estimate. The row that holds the keyboard focus stays drawn wherever it has scrolled, so Tab
// and a focused control keep working; Tab onto a row in the margin scrolls it into view, which
// draws the rows after it. `onNearEnd` is called when the end of the list comes within `ahead`
// pixels of the screen: the caller fetches more rows then.
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';

import { drawnRange, layout } from './windowing';

export interface WindowedProps<T> {
  items: readonly T[];
  keyOf(item: T): string;
  estimate(item: T): number;
  render(item: T): ReactNode;
  margin?: number;
  ahead?: number;
  onNearEnd?(): void;
  className?: string;
  testId?: string;
}

// The nearest ancestor that scrolls; the page itself when none does.
function scrollerOf(el: HTMLElement | null): HTMLElement | null {
  for (let at = el?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return at;
  }
  return null;
}

export function Windowed<T>({ items, keyOf, estimate, render, margin = 600, ahead = 1200, onNearEnd, className, testId }: WindowedProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const measured = useRef(new Map<string, number>());
  const [view, setView] = useState<{ top: number; bottom: number }>({ top: 0, bottom: typeof window === 'undefined' ? 800 : window.innerHeight });
  const [heightsSeen, setHeightsSeen] = useState(0);
  const [focused, setFocused] = useState<string | null>(null);

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);
  // heightsSeen makes a new measurement lay the list out again.
  const heights = useMemo(
    () => items.map((item, i) => measured.current.get(keys[i]) ?? estimate(item)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [items, keys, estimate, heightsSeen],
  );
  const placed = useMemo(() => layout(heights), [heights]);

  // Where the screen lies over the list, in the list's own coordinates.
  const look = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const scroller = scrollerOf(el);
    const top = scroller ? scroller.getBoundingClientRect().top : 0;
    const height = scroller ? scroller.clientHeight : window.innerHeight;
    const from = top - el.getBoundingClientRect().top;
    setView((v) => (v.top === from && v.bottom === from + height ? v : { top: from, bottom: from + height }));
  }, []);

  useLayoutEffect(() => {
    look();
    const scroller = scrollerOf(box.current);
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener('scroll', look, { passive: true });
    window.addEventListener('resize', look);
    return () => {
      target.removeEventListener('scroll', look);
      window.removeEventListener('resize', look);
    };
  }, [look]);
  // What comes above the list (an answer, a notice) moves it without a scroll.
  useLayoutEffect(look);

  const [start, end] = drawnRange(placed, heights, view.top, view.bottom, margin);
  const drawn: number[] = [];
  for (let i = start; i < end; i++) drawn.push(i);
  const pinned = focused === null ? -1 : keys.indexOf(focused);
  if (pinned >= 0 && (pinned < start || pinned >= end)) {
    drawn.push(pinned);
    drawn.sort((a, b) => a - b);
  }

  // Each drawn row's height, as laid out; a change lays the list out again.
  const observer = useMemo(
    () =>
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver((entries) => {
            let changed = false;
            for (const e of entries) {
              const key = (e.target as HTMLElement).dataset.windowKey;
              const h = (e.target as HTMLElement).offsetHeight;
              if (key !== undefined && h > 0 && measured.current.get(key) !== h) {
                measured.current.set(key, h);
                changed = true;
              }
            }
            if (changed) setHeightsSeen((n) => n + 1);
          }),
    [],
  );
  useEffect(() => () => observer?.disconnect(), [observer]);
  const watch = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el || !observer) return;
      observer.observe(el);
      return () => observer.unobserve(el);
    },
    [observer],
  );

  const nearEnd = view.bottom + ahead >= placed.total;
  useEffect(() => {
    if (nearEnd && items.length > 0) onNearEnd?.();
  }, [nearEnd, items.length, onNearEnd]);

  return (
    <div
      ref={box}
      data-testid={testId}
      className={className}
      style={{ position: 'relative', height: placed.total }}
      onFocus={(e) => {
        const row = (e.target as HTMLElement).closest<HTMLElement>('[data-window-key]');
        setFocused(row?.dataset.windowKey ?? null);
      }}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
      }}
    >
      {drawn.map((i) => (
        <div key={keys[i]} ref={watch} data-window-key={keys[i]} style={{ position: 'absolute', top: placed.tops[i], left: 0, right: 0 }}>
          {render(items[i])}
        </div>
      ))}
    </div>
  );
}
