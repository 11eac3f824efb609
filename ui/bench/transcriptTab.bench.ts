// Opening a meeting's Transcript tab: the transcript component rendered as the note view renders
// it (windowed, lines editable, a button per line), for a 3,000-line and a 20,000-line meeting
// (about fourteen hours) against a 100-line one in the same run. Windowed, the long meeting draws
// the same screen of turns as the short one and groups the rest of its lines after it.
import { createElement } from 'react';
import { renderToString } from 'react-dom/server';
import { bench, describe } from 'vitest';

import { Transcript } from '../src/meetings/Transcript';
import type { Line } from '../src/meetings/transcript';

const WORDS = 'so the plan for the quarter is to ship the new search and then we look at pricing again'.split(' ');

// Two people, turns of a few lines, a line every 2.5 s.
function meeting(count: number): Line[] {
  return Array.from({ length: count }, (_, i) => {
    const id = i + 1;
    const n = 6 + (id % 9);
    const text = Array.from({ length: n }, (_, k) => WORDS[(id + k) % WORDS.length]).join(' ') + (id % 3 ? '.' : '');
    const stream = Math.floor(id / 4) % 2 ? 'mic' : 'system';
    return { id, note_id: 1, stream, start_ms: i * 2_500, end_ms: i * 2_500 + 2_000, text, speaker: stream === 'system' ? 1 + (id % 2) : null };
  });
}

const open = (lines: Line[]) =>
  renderToString(
    createElement(Transcript, {
      lines,
      windowed: true,
      onEdit: () => {},
      lineAction: () => createElement('button', { type: 'button' }, '+'),
    }),
  );

const short = meeting(100);
const long = meeting(3_000);
const longest = meeting(20_000);

// The first task run pays for warming up the renderer, which the baseline would carry alone with
// the runner's short default.
const WARM = { warmupTime: 1_000, time: 2_000 };

describe('the Transcript tab', () => {
  // Each render is a new mount, keeping nothing of the one before, as a note opened again is.
  bench('baseline: open a 100-line meeting', () => void open(short), WARM);
  bench('open a 3,000-line meeting', () => void open(long), WARM);
  bench('open a 20,000-line meeting', () => void open(longest), WARM);
});
