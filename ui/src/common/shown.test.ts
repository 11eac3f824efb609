import { describe, expect, it } from 'vitest';

import { HIDDEN_ATTRIBUTE, type IntervalClock, type PageSight, everyWhileShown, markWhileHidden } from './shown';

// A page whose visibility the test sets, and a clock whose running intervals the test fires.
function fakes(hidden: boolean) {
  const watchers = new Set<() => void>();
  const sight: PageSight & { set(h: boolean): void } = {
    hidden: () => hidden,
    watch(fn) {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    set(h) {
      hidden = h;
      for (const w of [...watchers]) w();
    },
  };
  const running = new Map<number, () => void>();
  let next = 0;
  const clock: IntervalClock & { fire(): void } = {
    setInterval(fn) {
      running.set(++next, fn);
      return next;
    },
    clearInterval(h) {
      running.delete(h as number);
    },
    fire() {
      for (const fn of [...running.values()]) fn();
    },
  };
  return { sight, clock, running, watchers };
}

describe('everyWhileShown', () => {
  it('ticks while shown, runs no timer while hidden, and reads at once when shown again', () => {
    const { sight, clock, running } = fakes(false);
    let ticks = 0;
    const stop = everyWhileShown(() => ticks++, 2_000, sight, clock);
    expect(running.size).toBe(1);
    clock.fire();
    expect(ticks).toBe(1);

    sight.set(true);
    expect(running.size).toBe(0);
    clock.fire();
    expect(ticks).toBe(1);

    sight.set(false);
    expect(ticks).toBe(2);
    expect(running.size).toBe(1);
    clock.fire();
    expect(ticks).toBe(3);
    stop();
  });

  it('starts no timer on a hidden page until it is shown', () => {
    const { sight, clock, running } = fakes(true);
    let ticks = 0;
    const stop = everyWhileShown(() => ticks++, 2_000, sight, clock);
    expect(running.size).toBe(0);
    sight.set(false);
    expect([ticks, running.size]).toEqual([1, 1]);
    stop();
  });

  it('keeps one timer when told twice that the page is shown', () => {
    const { sight, clock, running } = fakes(false);
    let ticks = 0;
    const stop = everyWhileShown(() => ticks++, 2_000, sight, clock);
    sight.set(false);
    expect([ticks, running.size]).toEqual([0, 1]);
    stop();
  });

  it('leaves no timer and no watcher once stopped, whatever the page does after', () => {
    const { sight, clock, running, watchers } = fakes(false);
    let ticks = 0;
    const stop = everyWhileShown(() => ticks++, 2_000, sight, clock);
    stop();
    expect([running.size, watchers.size]).toEqual([0, 0]);
    sight.set(true);
    sight.set(false);
    expect([ticks, running.size]).toEqual([0, 0]);
  });
});

describe('markWhileHidden', () => {
  it('marks the root (so its animations pause) exactly while the page is hidden', () => {
    for (const startHidden of [false, true]) {
      const { sight, watchers } = fakes(startHidden);
      const attrs = new Set<string>();
      const root = { toggleAttribute: (name: string, on: boolean) => (on ? attrs.add(name) : attrs.delete(name)) };
      const stop = markWhileHidden(root, sight);
      expect(attrs.has(HIDDEN_ATTRIBUTE)).toBe(startHidden);
      sight.set(true);
      expect(attrs.has(HIDDEN_ATTRIBUTE)).toBe(true);
      sight.set(false);
      expect(attrs.has(HIDDEN_ATTRIBUTE)).toBe(false);
      stop();
      expect(watchers.size).toBe(0);
    }
  });
});
