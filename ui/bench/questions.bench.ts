// Question detection over a three-hour call, line by line as the live view feeds it (each line
// with a status tick after it), against grouping the same lines into turns in the same run.
import { bench, describe } from 'vitest';

import { QuestionDetector } from '../src/meetings/answersDetect';
import { type Line, group } from '../src/meetings/transcript';

const SAID = [
  'so the plan for the quarter is to ship the new search and then we look at pricing again',
  'we had to rebuild the whole pipeline last year because the old one kept falling over',
  'How would you design a rate limiter for an API?',
  'and then the',
  'Can you walk me through how you scaled the payment service?',
  'Tell me about a time you disagreed with your manager',
  'thanks, that makes sense',
  'I would keep a bucket per key and refill it every second with a background job',
  'what tools did you use for the monitoring and alerting side of it',
];

// A line every 2.5 s, the two sides taking turns of a few lines.
function threeHours(): Line[] {
  const lines: Line[] = [];
  let t = 0;
  let id = 1;
  while (t < 3 * 3600 * 1000) {
    const stream = Math.floor(id / 4) % 2 ? 'mic' : 'system';
    lines.push({ id, note_id: 1, stream, start_ms: t, end_ms: t + 2_000, text: SAID[(id * 7) % SAID.length], speaker: stream === 'system' ? 1 : null });
    t += 2_500;
    id++;
  }
  return lines;
}

const lines = threeHours();

describe(`${lines.length} lines (three hours)`, () => {
  bench('baseline: group into turns', () => {
    group(lines);
  });
  bench('question detection, line by line', () => {
    let now = 0;
    const d = new QuestionDetector({ now: () => now });
    for (const l of lines) {
      now = l.end_ms + 300;
      d.push({ stream: l.stream, start_ms: l.start_ms, end_ms: l.end_ms, text: l.text, who: 'Them' });
      now += 100;
      d.tick();
    }
  });
});
