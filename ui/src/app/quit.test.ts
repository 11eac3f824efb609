import { describe, expect, it } from 'vitest';

import { isQuitKey } from './quit';

describe('the quit key', () => {
  const key = (over: Partial<KeyboardEvent>) =>
    ({ key: 'q', code: 'KeyQ', ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, repeat: false, ...over }) as KeyboardEvent;
  it.each([
    ['Ctrl+Q', {}, true],
    ['Ctrl+Q with Caps Lock', { key: 'Q' }, true],
    ['Q alone', { ctrlKey: false }, false],
    ['Ctrl+Shift+Q', { shiftKey: true, key: 'Q' }, false],
    ['Ctrl+Alt+Q', { altKey: true }, false],
    ['Super+Ctrl+Q', { metaKey: true }, false],
    ['a held key repeating', { repeat: true }, false],
    // AZERTY: the key in the Q place types "a", and Ctrl+A is not Quit; the "q" key is.
    ['Ctrl+A on AZERTY', { key: 'a' }, false],
    ['Ctrl+Q on AZERTY', { key: 'q', code: 'KeyA' }, true],
    // A layout without Latin letters: the key in the Q place.
    ['Ctrl+й on a Russian layout', { key: 'й' }, true],
    ['Ctrl+W', { key: 'w', code: 'KeyW' }, false],
  ])('%s', (_, over, quits) => {
    expect(isQuitKey(key(over))).toBe(quits);
  });
});
