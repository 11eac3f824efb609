// The guided tour: a card beside each place it points at, with a ring around it. A place that
// can't be found within a second gets a centred card over a scrim (and the core hears of it).
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

import { displayForm } from '../common/combo';
import { invoke } from '../shell';
import { type Box, CARD_WIDTH, TARGET_WAIT_MS, TOUR_STEPS, placeCard, ringAround } from './tour';

export interface TourProps {
  // Shows the page a step needs.
  showPage(index: number): void;
  keys: { dictate: string; polishSelection: string };
  // Ends the tour; `completed` when it ran to its end or was skipped by the user.
  onEnd(): void;
}

function boxOf(target: string | null): Box | null {
  if (!target) return null;
  const el = document.querySelector(`[data-tour="${CSS.escape(target)}"]`);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
}

const same = (a: Box | null, b: Box | null) =>
  a === b || (!!a && !!b && a.left === b.left && a.top === b.top && a.right === b.right && a.bottom === b.bottom);

export function Tour({ showPage, keys, onEnd }: TourProps) {
  const [index, setIndex] = useState(0);
  const [box, setBox] = useState<Box | null>(null);
  const [waited, setWaited] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const step = TOUR_STEPS[index];
  const last = index === TOUR_STEPS.length - 1;
  const showPageRef = useRef(showPage);
  showPageRef.current = showPage;

  useEffect(() => {
    showPageRef.current(index);
    setWaited(false);
    card.current?.focus();
    const t = setTimeout(() => setWaited(true), TARGET_WAIT_MS);
    return () => clearTimeout(t);
  }, [index]);

  // The target is looked up every frame: pages load and move things after the step starts.
  useLayoutEffect(() => {
    let frame = 0;
    const look = () => {
      const b = boxOf(step.target);
      setBox((old) => (same(old, b) ? old : b));
      frame = requestAnimationFrame(look);
    };
    look();
    return () => cancelAnimationFrame(frame);
  }, [step.target]);

  const fallback = box === null && waited;
  const logged = useRef(-1);
  useEffect(() => {
    if (!fallback || !step.target || logged.current === index) return;
    logged.current = index;
    invoke('log_tour_fallback', { target: step.target }).catch(() => {});
  }, [fallback, step.target, index]);

  const go = (to: number) => setIndex(Math.max(0, to));
  const next = () => (last ? onEnd() : go(index + 1));
  const back = () => go(index - 1);
  const nextRef = useRef(next);
  nextRef.current = next;
  const backRef = useRef(back);
  backRef.current = back;
  const endRef = useRef(onEnd);
  endRef.current = onEnd;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') endRef.current();
      else if (e.key === 'ArrowRight') nextRef.current();
      else if (e.key === 'ArrowLeft') backRef.current();
      else if (e.key === 'Enter') {
        // A button of the card takes its own Enter.
        if (e.target instanceof HTMLButtonElement && card.current?.contains(e.target)) return;
        nextRef.current();
      } else return;
      e.preventDefault();
      e.stopPropagation();
    };
    const onFocus = (e: FocusEvent) => {
      if (card.current && e.target instanceof Node && !card.current.contains(e.target)) card.current.focus();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocus, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocus, true);
    };
  }, []);

  const text = step.text.replace('{keys}', step.keys ? displayForm(keys[step.keys]) : '');
  const at = box ? placeCard(box, { width: window.innerWidth, height: window.innerHeight }) : null;
  const ring = box ? ringAround(box) : null;
  const invisible = box === null && !waited && step.target !== null;
  const centred = box === null;

  return (
    <div data-testid="tour" data-step={index + 1} data-fallback={fallback} className="fixed inset-0 z-40">
      {/* Presses outside the card do nothing. */}
      <div
        className={`absolute inset-0 ${centred && !invisible ? 'bg-black/55' : ''}`}
        onMouseDown={(e) => e.preventDefault()}
      />
      {ring && (
        <div
          data-testid="tour-ring"
          className="pointer-events-none absolute rounded-lg ring-2 ring-blue-500"
          style={{ left: ring.left, top: ring.top, width: ring.right - ring.left, height: ring.bottom - ring.top }}
        />
      )}
      <div
        ref={card}
        tabIndex={-1}
        role="dialog"
        aria-label={step.title}
        data-testid="tour-card"
        className="absolute rounded-xl bg-white p-4 shadow-xl outline-none"
        style={{
          width: CARD_WIDTH,
          visibility: invisible ? 'hidden' : 'visible',
          ...(at ? { left: at.left, top: at.top } : { left: '50%', top: '50%', transform: 'translate(-50%, -50%)' }),
        }}
      >
        <div className="text-xs text-zinc-500">
          {index + 1} of {TOUR_STEPS.length}
        </div>
        <h2 className="mt-1 font-semibold">{step.title}</h2>
        <p className="mt-1 text-sm text-zinc-700">{text}</p>
        <div className="mt-3 flex items-center gap-2">
          <button type="button" className="text-xs text-zinc-500 hover:underline" onClick={onEnd}>
            Skip tour
          </button>
          <div className="flex-1" />
          {index > 0 && (
            <button type="button" className="rounded-md px-2 py-1 text-sm hover:bg-zinc-100" onClick={back}>
              Back
            </button>
          )}
          <button type="button" className="rounded-md bg-zinc-900 px-3 py-1 text-sm text-white" onClick={next}>
            {last ? 'Done' : 'Next'}
          </button>
        </div>
      </div>
    </div>
  );
}
