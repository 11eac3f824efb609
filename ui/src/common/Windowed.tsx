// A long list that draws only the rows on screen plus a margin (windowing.ts). Rows are placed
// at their tops in a box as tall as the whole list, so the page's scroll bar spans the whole
// list; each drawn row's height is measured and kept by its key, unmeasured rows count by the
// estimate. The row that holds the keyboard focus stays drawn wherever it has scrolled, so Tab
// and a focused control keep working; Tab onto a row in the margin scrolls it into view, which
// draws the rows after it. The rows at the two ends of a selection stay drawn too, so a selection
// dragged or shift-clicked across the list keeps its ends (the rows between may go: a caller that
// copies builds their text from its data). `onNearEnd` is called when the end of the list comes
// within `ahead` pixels of the screen: the caller fetches more rows then; `onDrawn` hears where
// the drawn rows end, so a caller can let go of pages far below them. `reveal` brings a row to
// the middle of the screen whether it is drawn or not; a new object asks again.
//
// A scroll costs only what it changes: the screen's place is taken again only once it has moved
// half a margin, and the rows already drawn keep the very elements they were rendered to while
// the list and its render function stay the same, so React leaves them alone: a caller passes a
// render function that changes only when what the rows show does (a new one draws every row
// again). `tail` keeps room below the rows for items the caller has yet to make.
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
  onDrawn?(end: number): void;
  reveal?: { index: number } | null;
  // Room below the rows for items the caller doesn't have yet, so the scroll bar spans them.
  tail?: number;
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

// The key of the row that holds a point of the document, when the row is in `box`.
function rowKeyAt(box: HTMLElement, node: Node | null): string | null {
  const el = node instanceof Element ? node : (node?.parentElement ?? null);
  const row = el?.closest<HTMLElement>('[data-window-key]');
  return row && box.contains(row) ? (row.dataset.windowKey ?? null) : null;
}

// How long a reveal keeps the row in the middle while the rows around it are measured.
const REVEAL_MS = 1_500;

export function Windowed<T>({
  items,
  keyOf,
  estimate,
  render,
  margin = 600,
  ahead = 1200,
  onNearEnd,
  onDrawn,
  reveal,
  tail = 0,
  className,
  testId,
}: WindowedProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const measured = useRef(new Map<string, number>());
  const [view, setView] = useState<{ top: number; bottom: number }>({ top: 0, bottom: typeof window === 'undefined' ? 800 : window.innerHeight });
  const [heightsSeen, setHeightsSeen] = useState(0);
  const [focused, setFocused] = useState<string | null>(null);
  const [selected, setSelected] = useState<readonly string[]>([]);

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);
  // The heights of rows no longer in the list go, so a list that was long once doesn't keep them.
  useEffect(() => {
    const m = measured.current;
    if (m.size <= keys.length) return;
    const held = new Set(keys);
    for (const k of m.keys()) if (!held.has(k)) m.delete(k);
  }, [keys]);
  // heightsSeen makes a new measurement lay the list out again.
  const heights = useMemo(
    () => items.map((item, i) => measured.current.get(keys[i]) ?? estimate(item)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [items, keys, estimate, heightsSeen],
  );
  const placed = useMemo(() => layout(heights), [heights]);

  // Where the screen lies over the list, in the list's own coordinates; kept until it has moved
  // half a margin, as the rows drawn reach a margin beyond it.
  const look = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const s = scroller.current;
    const top = s ? s.getBoundingClientRect().top : 0;
    const height = s ? s.clientHeight : window.innerHeight;
    const from = top - el.getBoundingClientRect().top;
    setView((v) => (Math.abs(v.top - from) < margin / 2 && v.bottom - v.top === height ? v : { top: from, bottom: from + height }));
  }, [margin]);

  const revealing = useRef<{ index: number; until: number } | null>(null);
  useLayoutEffect(() => {
    scroller.current = scrollerOf(box.current);
    look();
    const target: HTMLElement | Window = scroller.current ?? window;
    // The user's own scroll ends a reveal.
    const own = () => (revealing.current = null);
    target.addEventListener('scroll', look, { passive: true });
    target.addEventListener('wheel', own, { passive: true });
    target.addEventListener('mousedown', own);
    target.addEventListener('touchstart', own, { passive: true });
    window.addEventListener('resize', look);
    return () => {
      target.removeEventListener('scroll', look);
      target.removeEventListener('wheel', own);
      target.removeEventListener('mousedown', own);
      target.removeEventListener('touchstart', own);
      window.removeEventListener('resize', look);
    };
  }, [look]);
  // What comes above the list (an answer, a notice) moves it without a scroll.
  useLayoutEffect(look);

  // The rows at the ends of the selection.
  useEffect(() => {
    const onSelection = () => {
      const el = box.current;
      const sel = document.getSelection();
      if (!el || !sel || sel.rangeCount === 0 || sel.isCollapsed) return setSelected((s) => (s.length ? [] : s));
      const ends = [rowKeyAt(el, sel.anchorNode), rowKeyAt(el, sel.focusNode)].filter((k): k is string => k !== null);
      setSelected((s) => (s.length === ends.length && s.every((k, i) => k === ends[i]) ? s : ends));
    };
    document.addEventListener('selectionchange', onSelection);
    return () => document.removeEventListener('selectionchange', onSelection);
  }, []);

  const [start, end] = drawnRange(placed, heights, view.top, view.bottom, margin);
  const drawn: number[] = [];
  for (let i = start; i < end; i++) drawn.push(i);
  for (const key of focused === null ? selected : [focused, ...selected]) {
    const pinned = keys.indexOf(key);
    if (pinned >= 0 && (pinned < start || pinned >= end) && !drawn.includes(pinned)) drawn.push(pinned);
  }
  if (drawn.length > end - start) drawn.sort((a, b) => a - b);

  // Each row's element, kept while the list and the render function are the ones it came from.
  const rendered = useRef<{ items: readonly T[]; render: unknown; nodes: Map<string, ReactNode> }>({ items, render, nodes: new Map() });
  if (rendered.current.items !== items || rendered.current.render !== render) rendered.current = { items, render, nodes: new Map() };
  const nodes = rendered.current.nodes;
  const nodeOf = (i: number): ReactNode => {
    let node = nodes.get(keys[i]);
    if (node === undefined) {
      node = render(items[i]);
      nodes.set(keys[i], node);
    }
    return node;
  };
  // Only the drawn rows' elements are kept.
  if (nodes.size > 4 * drawn.length + 16) {
    const keep = new Set(drawn.map((i) => keys[i]));
    for (const k of nodes.keys()) if (!keep.has(k)) nodes.delete(k);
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

  // A reveal: the row's middle to the screen's, from its estimated place while it isn't drawn,
  // then from where it was laid out, until the rows around it have been measured.
  // Taken in a layout effect, before the one below runs in the same commit.
  useLayoutEffect(() => {
    if (reveal && reveal.index >= 0 && reveal.index < items.length) revealing.current = { index: reveal.index, until: Date.now() + REVEAL_MS };
    // Only a new reveal starts one; the list changing under it is followed by the effect below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal]);
  useLayoutEffect(() => {
    const r = revealing.current;
    const el = box.current;
    if (!r || !el) return;
    if (Date.now() > r.until || r.index >= keys.length) {
      revealing.current = null;
      return;
    }
    const s = scroller.current;
    const screenTop = s ? s.getBoundingClientRect().top : 0;
    const screenHeight = s ? s.clientHeight : window.innerHeight;
    const row = el.querySelector<HTMLElement>(`:scope > [data-window-key="${CSS.escape(keys[r.index])}"]`);
    const middle = row
      ? row.getBoundingClientRect().top + row.offsetHeight / 2
      : el.getBoundingClientRect().top + placed.tops[r.index] + heights[r.index] / 2;
    const by = Math.round(middle - (screenTop + screenHeight / 2));
    if (Math.abs(by) < 1) return;
    if (s) s.scrollTop += by;
    else window.scrollBy(0, by);
    look();
  });

  // Asked again as the drawn rows move while near the end: a page the caller dropped on its way
  // (the list was cut or read again from its top) is asked for once more.
  const nearEnd = view.bottom + ahead >= placed.total;
  useEffect(() => {
    if (nearEnd && items.length > 0) onNearEnd?.();
  }, [nearEnd, items.length, onNearEnd, end]);
  useEffect(() => {
    onDrawn?.(end);
  }, [end, onDrawn]);

  return (
    <div
      ref={box}
      data-testid={testId}
      className={className}
      style={{ position: 'relative', height: placed.total + tail }}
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
          {nodeOf(i)}
        </div>
      ))}
    </div>
  );
}
