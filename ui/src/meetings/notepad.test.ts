import { describe, expect, it } from 'vitest';

import { notepadActive, stripFrame, toLogical } from './notepad';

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
