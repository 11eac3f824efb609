// The polish card's word diff at its alignment limit (2,000 × 2,000 differing middle tokens,
// 4,000,000 table cells), against only splitting the same two texts into tokens in the same run.
import { bench, describe } from 'vitest';

import { ALIGN_LIMIT, diff, tokens } from '../src/overlays/polishModel';

const WORDS = ['so', 'we', 'should', 'probably', 'ship', 'the', 'new', 'search', 'before', 'pricing', 'um', 'like', 'next', 'week'];

// A long dictation as heard, and its polish: fillers replaced, some words recased, commas added
// and a full stop at the end, so the two differ at both ends (nothing is trimmed before the
// table) and most of the middle aligns.
function texts(n: number): [string, string] {
  const heard: string[] = [];
  const polished: string[] = [];
  for (let i = 0; i < n; i++) {
    const w = WORDS[(i * 5) % WORDS.length];
    heard.push(w);
    if (w === 'um' || w === 'like') polished.push('you know');
    else if (i % 9 === 0) polished.push(`${w[0].toUpperCase()}${w.slice(1)}`);
    else if (i % 7 === 0) polished.push(`${w},`);
    else polished.push(w);
  }
  return [`${heard.join(' ')} done`, `${polished.join(' ')} done.`];
}

const cells = (n: number) => {
  const [h, p] = texts(n);
  return tokens(h).length * tokens(p).length;
};

// The most words whose two token lists still align.
function atLimit(): [string, string] {
  let lo = 1;
  let hi = 4000;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (cells(mid) <= ALIGN_LIMIT) lo = mid;
    else hi = mid - 1;
  }
  return texts(lo);
}

const [heard, polished] = atLimit();

describe(`polish diff, ${tokens(heard).length} × ${tokens(polished).length} tokens`, () => {
  bench('baseline: split both texts into tokens', () => {
    tokens(heard);
    tokens(polished);
  });
  bench('word diff at the alignment limit', () => {
    diff(heard, polished);
  });
});
