import { describe, expect, it } from 'vitest';

import { drawnRange, layout } from './windowing';

describe('drawnRange', () => {
  // Ten rows of 50 px and one of 200 px (the sixth): tops 0, 50, ... 250, then 450 and on.
  const heights = [50, 50, 50, 50, 50, 200, 50, 50, 50, 50, 50];
  const l = layout(heights);

  it('lays rows out one under the other', () => {
    expect(l.tops.slice(4, 8)).toEqual([200, 250, 450, 500]);
    expect(l.total).toBe(700);
  });

  it.each([
    // screen top, bottom, margin: the rows drawn
    { top: 0, bottom: 120, margin: 0, want: [0, 3] },
    { top: 60, bottom: 120, margin: 0, want: [1, 3] }, // a row cut at the top is drawn
    { top: 50, bottom: 100, margin: 0, want: [1, 2] }, // one that ends at the top edge is not
    { top: 300, bottom: 400, margin: 0, want: [5, 6] }, // inside one tall row
    { top: 300, bottom: 400, margin: 100, want: [4, 7] },
    { top: 0, bottom: 100, margin: 10_000, want: [0, 11] },
    { top: 650, bottom: 1_200, margin: 0, want: [10, 11] }, // past the end
    { top: 2_000, bottom: 2_400, margin: 0, want: [11, 11] },
  ])('from $top to $bottom with $margin px more draws rows $want', ({ top, bottom, margin, want }) => {
    expect(drawnRange(l, heights, top, bottom, margin)).toEqual(want);
  });

  it('draws nothing of an empty list', () => {
    expect(drawnRange(layout([]), [], 0, 800, 600)).toEqual([0, 0]);
  });
});
