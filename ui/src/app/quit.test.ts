import { describe, expect, it, vi } from 'vitest';

const invoke = vi.fn((_cmd: string) => Promise.resolve(null));
vi.mock('../shell', () => ({ invoke: (cmd: string) => invoke(cmd) }));

const { holdQuitKey, installQuitKey, isQuitKey } = await import('./quit');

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

describe('holding the quit key', () => {
  it('lets Ctrl+Q through to a recorder while held, and quits again once every hold is let go', () => {
    const target = new EventTarget();
    const stop = installQuitKey(target as unknown as Window);
    const press = () => {
      const e = Object.assign(new Event('keydown', { cancelable: true }), {
        key: 'q', code: 'KeyQ', ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, repeat: false,
      });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const first = holdQuitKey();
    const second = holdQuitKey();
    expect(press()).toBe(false);
    first();
    first(); // letting go twice counts once
    expect(press()).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
    second();
    expect(press()).toBe(true);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['quit_app']);
    stop();
  });
});
