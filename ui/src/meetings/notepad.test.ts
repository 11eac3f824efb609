import { describe, expect, it } from 'vitest';

import { NotepadPlacer, notepadActive, startWindowTime, stripFrame, toLogical } from './notepad';

describe('Notepad frames', () => {
  it.each([
    [1, { x: 0, y: 0, width: 1440, height: 900 }, { x: 1080, y: 0, width: 360, height: 900 }],
    [2, { x: 0, y: 50, width: 2880, height: 1700 }, { x: 1080, y: 25, width: 360, height: 850 }],
    [2, { x: 2880, y: 0, width: 2880, height: 1800 }, { x: 2520, y: 0, width: 360, height: 900 }],
    [1, { x: -1920, y: 0, width: 1920, height: 1040 }, { x: -360, y: 0, width: 360, height: 1040 }],
  ])('scale %i, area %j', (scale, area, strip) => expect(stripFrame(toLogical(area, scale))).toEqual(strip));

  it.each([
    [true, true, false, true],
    [true, false, true, true],
    [true, false, false, false],
    [false, true, false, false],
  ])('requested %s, recording %s, starting %s', (r, rec, s, active) => expect(notepadActive(r, rec, s)).toBe(active));
});

describe('placing the Notepad', () => {
  function fakeWindow(scale: number, area: { x: number; y: number; width: number; height: number } | null) {
    const calls: string[] = [];
    const w = {
      currentMonitor: async () => (area ? { scaleFactor: scale, workArea: { position: { x: area.x, y: area.y }, size: { width: area.width, height: area.height } } } : null),
      outerPosition: async () => ({ x: 200 * scale, y: 100 * scale }),
      outerSize: async () => ({ width: 1000 * scale, height: 700 * scale }),
      setMinSize: async (a: number, b: number) => void calls.push(`min ${a}x${b}`),
      setSize: async (a: number, b: number) => void calls.push(`size ${a}x${b}`),
      setPosition: async (a: number, b: number) => void calls.push(`at ${a},${b}`),
      setAlwaysOnTop: async (on: boolean) => void calls.push(`top ${on}`),
      show: async () => void calls.push('show'),
    };
    return { w, calls };
  }
  it.each([
    [1, { x: 0, y: 0, width: 1440, height: 900 }, ['at 1080,0', 'size 360x900']],
    [2, { x: 0, y: 0, width: 2880, height: 1800 }, ['at 1080,0', 'size 360x900']],
  ])('at scale %i shrinks to the strip and restores the saved frame', async (scale, area, strip) => {
    const { w, calls } = fakeWindow(scale, area);
    const asked: unknown[] = [];
    const placer = new NotepadPlacer({ window: w, invoke: async (_c, a) => void asked.push(a) as never, log: () => {} });
    await placer.place(true, true);
    expect(calls).toEqual(['show', 'min 360x400', strip[1], strip[0], 'top true']);
    expect(asked).toEqual([{ split: true, width: 360 }]);
    calls.length = 0;
    await placer.place(false, true);
    expect(calls).toEqual(['min 500x400', 'size 1000x700', 'at 200,100', 'top false']);
    // Entering again in the same recording does not ask for the split once more.
    await placer.place(true, true);
    expect(asked[1]).toEqual({ split: false, width: 360 });
  });
  it('takes the right edge of the rectangle the core answers', async () => {
    const { w, calls } = fakeWindow(1, { x: 0, y: 0, width: 1440, height: 900 });
    const placer = new NotepadPlacer({ window: w, invoke: async () => ({ x: 100, y: 30, width: 1000, height: 800 }) as never, log: () => {} });
    await placer.place(true, false);
    expect(calls.slice(-4)).toEqual(['min 360x400', 'size 360x800', 'at 740,30', 'top true']);
  });
  it('without a monitor only keeps the window above others', async () => {
    const { w, calls } = fakeWindow(1, null);
    const placer = new NotepadPlacer({ window: w, invoke: async () => null as never, log: () => {} });
    await placer.place(true, false);
    expect(calls).toEqual(['show', 'top true']);
    calls.length = 0;
    await placer.place(false, false);
    expect(calls).toEqual(['top false']);
  });
});

describe('the start window time', () => {
  it('is taken the first time the strip goes on top during a start, else 0', () => {
    startWindowTime.begin(1_000);
    startWindowTime.onTop(1_250.4);
    startWindowTime.onTop(1_900);
    expect(startWindowTime.end()).toBe(250);
    startWindowTime.onTop(5_000);
    startWindowTime.begin(6_000);
    expect(startWindowTime.end()).toBe(0);
  });
});
