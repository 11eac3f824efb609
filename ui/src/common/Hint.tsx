// A control's hint drawn by the page, for a control that goes away under a resting pointer (End
// ends the live view it sits in). The web view's own tooltip (a `title`) is the desktop's: it is
// taken down only at the pointer's next move, so it stayed over whatever came in the control's
// place for as long as the pointer rested. This one is part of the control and goes with it.
import { type ReactElement, cloneElement, useEffect, useId, useState } from 'react';

// As long as a tooltip waits before it shows.
export const HINT_DELAY_MS = 500;

export function Hint({ text, children }: { text: string; children: ReactElement<Record<string, unknown>> }) {
  const id = useId();
  const [pointed, setPointed] = useState(false);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!pointed) return setShown(false);
    const t = setTimeout(() => setShown(true), HINT_DELAY_MS);
    return () => clearTimeout(t);
  }, [pointed]);
  return (
    <span
      className="relative inline-flex"
      onPointerEnter={() => setPointed(true)}
      onPointerLeave={() => setPointed(false)}
      // A press does what the hint says: it has been read.
      onPointerDown={() => setPointed(false)}
    >
      {cloneElement(children, { 'aria-describedby': id })}
      <span
        id={id}
        role="tooltip"
        data-testid="hint"
        hidden={!shown}
        className="pointer-events-none absolute left-0 top-full z-50 mt-1 whitespace-nowrap rounded bg-zinc-800 px-2 py-1 text-xs text-white shadow"
      >
        {text}
      </span>
    </span>
  );
}
