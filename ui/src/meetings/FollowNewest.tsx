// A scrolling area that new lines arrive at: it follows the newest line while the user is at the
// bottom (within NEAR_BOTTOM_PX) and otherwise keeps what the user scrolled to where it is on the
// screen: the first row seen at the top stays put whatever changed above it (a cleaned line, a
// partial that became a line), and when the area itself moves (warning rows above it come or
// go) its content is scrolled by as much. "Jump to newest" goes back to the bottom and follows
// again. The engine's own scroll anchoring is off here, so every web view does exactly this.
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

export const NEAR_BOTTOM_PX = 24;

const nearBottom = (a: HTMLElement) => a.scrollHeight - a.scrollTop - a.clientHeight <= NEAR_BOTTOM_PX;

// The row kept in place while the user looks above the newest lines: the element and where it
// was on the screen.
interface Anchor {
  el: Element;
  screenTop: number;
}

export function FollowNewest({
  changed,
  rows,
  children,
}: {
  // Anything that differs when lines arrive or change.
  changed: unknown;
  // The selector of the rows inside the content (the first one at the top is kept in place).
  rows: string;
  children: ReactNode;
}) {
  const area = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  const areaTop = useRef<number | null>(null);
  const [away, setAway] = useState(false);

  const remember = useCallback(() => {
    const a = area.current;
    if (!a) return;
    const top = a.getBoundingClientRect().top;
    areaTop.current = top;
    anchor.current = null;
    for (const row of a.querySelectorAll(rows)) {
      const r = row.getBoundingClientRect();
      if (r.bottom > top) {
        anchor.current = { el: row, screenTop: r.top };
        break;
      }
    }
    setAway(!following.current && !nearBottom(a));
  }, [rows]);

  // After anything that can move the rows: to the bottom while following, else the kept row
  // back to where it was on the screen.
  const settle = useCallback(() => {
    const a = area.current;
    if (!a) return;
    let y = a.scrollTop;
    if (following.current) y = a.scrollHeight;
    else if (anchor.current?.el.isConnected) y += anchor.current.el.getBoundingClientRect().top - anchor.current.screenTop;
    else if (areaTop.current !== null) y += a.getBoundingClientRect().top - areaTop.current;
    y = Math.max(0, Math.min(y, a.scrollHeight - a.clientHeight));
    if (Math.abs(y - a.scrollTop) >= 0.5) a.scrollTop = y;
    remember();
  }, [remember]);

  useLayoutEffect(settle, [changed, settle]);

  useEffect(() => {
    const a = area.current;
    if (!a) return;
    // The user's scrolling decides: at the bottom it follows, above it stays. The area's own
    // scrolling to the bottom keeps it following; keeping a row in place never reaches the
    // bottom unless nothing is left below.
    const onScroll = () => {
      following.current = nearBottom(a);
      remember();
    };
    a.addEventListener('scroll', onScroll, { passive: true });
    const watch = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => settle());
    watch?.observe(a);
    if (a.firstElementChild) watch?.observe(a.firstElementChild);
    return () => {
      a.removeEventListener('scroll', onScroll);
      watch?.disconnect();
    };
  }, [remember, settle]);

  const jump = () => {
    following.current = true;
    settle();
  };

  return (
    <div className="relative min-h-0 flex-1">
      <div ref={area} data-testid="follow-area" className="h-full overflow-auto" style={{ overflowAnchor: 'none' }}>
        <div>{children}</div>
      </div>
      {away && (
        <button
          type="button"
          data-testid="jump-to-newest"
          className="absolute bottom-2 left-1/2 -translate-x-1/2 rounded-full bg-zinc-900 px-3 py-1 text-xs text-white shadow-md"
          onClick={jump}
        >
          Jump to newest ↓
        </button>
      )}
    </div>
  );
}
