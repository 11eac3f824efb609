// Which rows of a long list are drawn: those on screen plus a margin above and below, placed by
// their heights (measured once drawn, estimated before), so a list of thousands keeps a few dozen
// elements on the page.

export interface Layout {
  // The top of each row, from the list's own top, and the list's whole height.
  tops: number[];
  total: number;
}

export function layout(heights: readonly number[]): Layout {
  const tops = new Array<number>(heights.length);
  let at = 0;
  for (let i = 0; i < heights.length; i++) {
    tops[i] = at;
    at += heights[i];
  }
  return { tops, total: at };
}

// The first row whose bottom lies below `y`.
function firstEndingAfter(l: Layout, heights: readonly number[], y: number): number {
  let lo = 0;
  let hi = l.tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (l.tops[mid] + heights[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The rows [start, end) that meet the span from `top` to `bottom` (in the list's own
// coordinates: 0 is its top), widened by `margin` on both sides.
export function drawnRange(
  l: Layout,
  heights: readonly number[],
  top: number,
  bottom: number,
  margin: number,
): [number, number] {
  const from = Math.max(0, top - margin);
  const to = bottom + margin;
  const start = firstEndingAfter(l, heights, from);
  let end = start;
  while (end < heights.length && l.tops[end] < to) end++;
  return [start, end];
}
