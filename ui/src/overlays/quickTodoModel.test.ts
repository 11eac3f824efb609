import { describe, expect, it } from 'vitest';

import { addFailedText, deriveQuickTodo, enterDoes } from './quickTodoModel';

// Monday 2 March 2026, late in the local evening: the local day is what counts.
const MONDAY_NIGHT = new Date(2026, 2, 2, 23, 59);
const weekday = (d: number) => new Date(2026, 2, d).toLocaleDateString(undefined, { weekday: 'short' });

describe('the quick to-do', () => {
  it.each([
    ['Send the deck fri', 'Send the deck', '2026-03-06', weekday(6)],
    ['Call Ana tomorrow', 'Call Ana', '2026-03-03', 'Tomorrow'],
    ['Pay rent today', 'Pay rent', '2026-03-02', 'Today'],
    ['fri', 'fri', null, null],
    ['  Water the plants  ', 'Water the plants', null, null],
    ['', '', null, null],
  ])('%j', (typed, text, due, chip) => {
    expect(deriveQuickTodo(typed, MONDAY_NIGHT)).toEqual({ text, due, chip });
  });

  it('hides on Enter with nothing to add, adds otherwise', () => {
    expect(['', '   ', 'fri', 'Do it fri'].map((t) => enterDoes(deriveQuickTodo(t, MONDAY_NIGHT)))).toEqual([
      'hide',
      'hide',
      'add',
      'add',
    ]);
  });

  it('words a failed add with the core’s text', () => {
    expect(addFailedText('database is locked')).toBe('Could not add the to-do: database is locked');
    expect(addFailedText(new Error('gone'))).toBe('Could not add the to-do: gone');
  });
});
