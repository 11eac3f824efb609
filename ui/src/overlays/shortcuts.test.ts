import { describe, expect, it } from 'vitest';

import { APP_SHORTCUT_DEFAULTS, VOICE_SHORTCUT_DEFAULTS } from '../app/settings/schema';
import { displayForm, registeredKeys } from '../common/combo';
import { findConflict, labelOf, recordStep, sheetIds } from './shortcuts';

const press = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}, code = '') => ({
  key,
  code: code || (/^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : ''),
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

const QUIT_REFUSAL = "Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for every app. Pick another.";

describe('recording a combination', () => {
  it.each([
    [press('a', { shiftKey: true }), { kind: 'ignore' }],
    [press('Control', { ctrlKey: true }), { kind: 'ignore' }],
    [press('Shift', { ctrlKey: true, shiftKey: true }), { kind: 'ignore' }],
    [press('Escape', { ctrlKey: true }), { kind: 'cancel' }],
    [press('a', { ctrlKey: true, shiftKey: true }), { kind: 'combination', combination: 'CommandOrControl+Shift+A' }],
    [press(' ', { ctrlKey: true }), { kind: 'combination', combination: 'CommandOrControl+Space' }],
    [press('ArrowUp', { altKey: true, shiftKey: true }), { kind: 'combination', combination: 'Shift+Alt+ArrowUp' }],
    [press('k', { metaKey: true }), { kind: 'combination', combination: 'Super+K' }],
    [press('F5', { ctrlKey: true, altKey: true }), { kind: 'combination', combination: 'CommandOrControl+Alt+F5' }],
    [press('F5'), { kind: 'ignore' }],
    // The window's own keys are refused, saying why; with more modifiers they are free.
    [press('q', { ctrlKey: true }), { kind: 'windowKey', refusal: QUIT_REFUSAL }],
    [press('Q', { ctrlKey: true }), { kind: 'windowKey', refusal: QUIT_REFUSAL }],
    [press('й', { ctrlKey: true }, 'KeyQ'), { kind: 'windowKey', refusal: QUIT_REFUSAL }],
    [press('k', { ctrlKey: true }), { kind: 'windowKey', refusal: "Ctrl+K is Quill's own window key (Search), so it can't be a shortcut for every app. Pick another." }],
    [press('\\', { ctrlKey: true }), { kind: 'windowKey', refusal: "Ctrl+\\ is Quill's own window key (Collapse sidebar), so it can't be a shortcut for every app. Pick another." }],
    [press('q', { ctrlKey: true, shiftKey: true }), { kind: 'combination', combination: 'CommandOrControl+Shift+Q' }],
    [press('q', { ctrlKey: true, altKey: true }), { kind: 'combination', combination: 'CommandOrControl+Alt+Q' }],
    [press('q', { metaKey: true }), { kind: 'combination', combination: 'Super+Q' }],
  ])('%j gives %j', (e, step) => {
    expect(recordStep(e)).toEqual(step);
  });

  it('recorded combinations show in the desktop’s key names', () => {
    const step = recordStep(press('n', { ctrlKey: true, shiftKey: true }));
    expect(step.kind === 'combination' && displayForm(step.combination)).toBe('Ctrl+Shift+N');
  });
});

describe('conflicts', () => {
  const all = { ...APP_SHORTCUT_DEFAULTS, ...VOICE_SHORTCUT_DEFAULTS };
  it.each([
    ['quickNote', 'CommandOrControl+Shift+N', 'recordNotes'],
    ['quickNote', 'Control+Shift+N', 'recordNotes'],
    ['quickNote', 'Shift+Ctrl+n', 'recordNotes'],
    ['recordNotes', 'CommandOrControl+Shift+N', null], // its own keys
    ['quickNote', 'CommandOrControl+Shift+Space', 'dictate'],
    ['toggleWindow', 'CmdOrCtrl+Shift+ArrowUp', 'moveUp'],
    ['quickNote', 'CommandOrControl+Alt+N', null],
    ['quickNote', 'Super+Shift+N', null],
  ])('%s on %s conflicts with %s', (id, combination, other) => {
    expect(findConflict(id, combination, all)).toBe(other);
  });

  it('compares modifiers in any order and key names as registered', () => {
    expect(registeredKeys('Alt+CommandOrControl+ArrowUp')).toBe(registeredKeys('Control+Alt+Up'));
    expect(registeredKeys('Control++')).toBe('ctrl+plus');
  });

  it('labels and the sheet’s rows follow the flag', () => {
    expect(labelOf('recordNotes')).toBe('Start meeting');
    expect(sheetIds(false)).toEqual(['recordNotes', 'quickNote', 'quickTodo', 'muteMic', 'toggleWindow']);
    expect(sheetIds(true)).toHaveLength(15);
  });
});
