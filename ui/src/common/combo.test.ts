import { describe, expect, it } from 'vitest';

import { displayForm, joinAnd } from './combo';

describe('display form of a combination', () => {
  it.each([
    ['Control+Shift+Space', 'Ctrl+Shift+Space'],
    ['CommandOrControl+Shift+N', 'Ctrl+Shift+N'],
    ['CommandOrControl+Alt+H', 'Ctrl+Alt+H'],
    ['Alt+1', 'Alt+1'],
    ['CommandOrControl+Shift+[', 'Ctrl+Shift+['],
    ['CommandOrControl+Shift+ArrowUp', 'Ctrl+Shift+↑'],
    ['Control++', 'Ctrl++'],
    ['F5', 'F5'],
    ['', ''],
  ])('%s shows as %s', (combination, shown) => {
    expect(displayForm(combination)).toBe(shown);
  });
});

describe('joining names', () => {
  it.each([
    [[], ''],
    [['a'], 'a'],
    [['a', 'b'], 'a and b'],
    [['a', 'b', 'c'], 'a, b and c'],
  ])('%j reads %s', (items, text) => {
    expect(joinAnd(items)).toBe(text);
  });
});
