// Work a page repeats only while someone can see it. A window that is hidden (closed to the tray,
// an overlay put away) still runs its page, and every timer in it wakes the web process: a
// refresh every few seconds costs nothing to look at but keeps the machine from resting all day.
// So a repeated read runs while the page is shown, stops when it is hidden, and on showing again
// reads at once (what changed meanwhile shows straight away) and goes on at its pace.
// Whether the page is shown, and news when that changes.
export interface PageSight {
  hidden(): boolean;
  // Calls `fn` at each change; the returned function stops that.
  watch(fn: () => void): () => void;
}

export interface IntervalClock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

// The page's own document: hidden while its window is hidden or minimised.
export const documentSight: PageSight = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  watch(fn) {
    if (typeof document === 'undefined') return () => {};
    document.addEventListener('visibilitychange', fn);
    return () => document.removeEventListener('visibilitychange', fn);
  },
};

export const realClock: IntervalClock = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

// Calls `tick` every `ms` while the page is shown; when it is shown again after being hidden,
// `tick` runs once at once and the pace starts over. The first tick is the caller's (most read
// at once when they start). The returned function stops it all.
export function everyWhileShown(
  tick: () => void,
  ms: number,
  sight: PageSight = documentSight,
  clock: IntervalClock = realClock,
): () => void {
  let handle: unknown = null;
  let stopped = false;
  const start = () => {
    if (handle === null) handle = clock.setInterval(tick, ms);
  };
  const pause = () => {
    if (handle !== null) clock.clearInterval(handle);
    handle = null;
  };
  const unwatch = sight.watch(() => {
    if (stopped) return;
    if (sight.hidden()) pause();
    else if (handle === null) {
      tick();
      start();
    }
  });
  if (!sight.hidden()) start();
  return () => {
    stopped = true;
    pause();
    unwatch();
  };
}

// The one attribute the page's root element carries while the page is hidden; the style sheet
// pauses every animation under it (a spinner or a pulsing dot in a hidden window would otherwise
// go on drawing frames nobody sees). The returned function stops following the page.
export const HIDDEN_ATTRIBUTE = 'data-page-hidden';

export function markWhileHidden(
  root: { toggleAttribute(name: string, on: boolean): unknown },
  sight: PageSight = documentSight,
): () => void {
  const mark = () => root.toggleAttribute(HIDDEN_ATTRIBUTE, sight.hidden());
  mark();
  return sight.watch(mark);
}
