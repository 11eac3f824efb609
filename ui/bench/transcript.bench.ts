// Grouping a three-hour transcript into turns, against a plain sort of the same lines measured
// in the same run (the copy form sorts before it groups).
import { bench, describe } from 'vitest';

import { type Line, group, turnTexts } from '../src/meetings/transcript';

const WORDS = 'so the plan for the quarter is to ship the new search and then we look at pricing again'.split(' ');

// Three hours of two people talking: a line every 2.5 s, turns of a few lines each.
function threeHours(): Line[] {
  const lines: Line[] = [];
  let t = 0;
  let id = 1;
  while (t < 3 * 3600 * 1000) {
    const n = 6 + (id % 9);
    const text = Array.from({ length: n }, (_, i) => WORDS[(id + i) % WORDS.length]).join(' ') + (id % 3 ? '.' : '');
    const stream = Math.floor(id / 4) % 2 ? 'mic' : 'system';
    lines.push({ id, note_id: 1, stream, start_ms: t, end_ms: t + 2_000, text, speaker: stream === 'system' ? 1 + (id % 2) : null });
    t += 2_500;
    id++;
  }
  return lines;
}

const lines = threeHours();
const shuffled = [...lines].reverse();

describe(`${lines.length} lines (three hours)`, () => {
  bench('baseline: sort by start', () => {
    [...shuffled].sort((a, b) => a.start_ms - b.start_ms);
  });
  bench('group into turns', () => {
    group(lines);
  });
  bench('group and join for display', () => {
    turnTexts(group(lines));
  });
});
