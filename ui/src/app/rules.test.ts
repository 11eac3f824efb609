import { describe, expect, it, vi } from 'vitest';

import {
  activeShortcuts,
  hideRefusedText,
  historyNoticeText,
  movedWithin,
  polishHint,
  mayHide,
  refusedKeysNotice,
  stealthWanted,
  storesNotice,
  voiceBarConfig,
} from './rules';
import { APP_SHORTCUT_DEFAULTS, VOICE_SHORTCUT_DEFAULTS } from './settings/schema';
import { ShortcutQueue } from './shortcutQueue';

describe('start-up notices', () => {
  const held = (name: string, newer = false) => ({ name, file: `/home/ada/.local/share/com.larkwell.quill/${name}.db`, newer });
  it.each([
    [[], null],
    ['notes', null],
    [[held('other')], null],
    [[held('knowledge'), held('history')], "Quill couldn't open your saved dictation history and documents. Anything new won't be kept after you quit. Quit and reopen Quill to try again."],
    [[held('knowledge'), held('notes')], "Quill couldn't open your saved meetings and documents. Anything new won't be kept after you quit, and meetings can't be recorded. Quit and reopen Quill to try again. If that doesn't help, move /home/ada/.local/share/com.larkwell.quill/notes.db out of the way and Quill starts a new one."],
    [[held('notes', true)], "Your saved meetings were made by a newer Quill, and this one can't open them. Anything new won't be kept after you quit, and meetings can't be recorded. Update Quill to use them again."],
    [[held('history'), held('notes', true)], "Your saved meetings were made by a newer Quill, and this one can't open them. Anything new won't be kept after you quit, and meetings can't be recorded. Update Quill to use them again. Quill couldn't open your saved dictation history. Anything new won't be kept after you quit. Quit and reopen Quill to try again."],
  ])('stores %j', (stores, text) => {
    expect(storesNotice(stores)).toBe(text);
  });

  it.each([
    [[], null],
    [['Control+Shift+Space'], 'Ctrl+Shift+Space couldn\'t be used for Quill: another app or the desktop has it. Pick another in Settings › Shortcuts.'],
    [['Alt+1', 'CommandOrControl+Alt+H'], 'Alt+1 and Ctrl+Alt+H couldn\'t be used for Quill: another app or the desktop has it. Pick another in Settings › Shortcuts.'],
  ])('refused keys %j', (keys, text) => {
    expect(refusedKeysNotice(keys)).toBe(text);
  });
});

describe('ways back', () => {
  const all = { showInDock: true, hideTrayIcon: false, showBarAlways: true };
  it.each([
    ['tray', all, false, true],
    ['tray', { ...all, showInDock: false, showBarAlways: false }, false, false],
    ['tray', { ...all, showInDock: false, showBarAlways: false }, true, true],
    ['dock', { ...all, hideTrayIcon: true, showBarAlways: false }, false, false],
    ['bar', { ...all, hideTrayIcon: true }, false, true],
  ] as const)('hiding the %s with %j, toggle registered %s: %s', (way, s, toggle, allowed) => {
    expect(mayHide(way, s, toggle)).toBe(allowed);
  });

  it('names the way and the keys', () => {
    expect(hideRefusedText('tray', 'CommandOrControl+Shift+X')).toBe(
      "Can't hide the tray icon: the Ctrl+Shift+X shortcut isn't registered, so there would be no way to reopen the app.",
    );
  });
});

describe('voice bar and capture', () => {
  const s = { voiceShortcuts: VOICE_SHORTCUT_DEFAULTS, shortcuts: APP_SHORTCUT_DEFAULTS, cloudEnabled: true };
  it.each([
    [s, false, { keys: { dictate: 'Ctrl+Shift+Space', start: 'Ctrl+Shift+N' }, local: false }],
    [{ ...s, cloudEnabled: false }, false, { keys: { dictate: 'Ctrl+Shift+Space', start: 'Ctrl+Shift+N' }, local: true }],
    [s, true, { keys: { dictate: 'Ctrl+Shift+Space', start: 'Ctrl+Shift+N' }, local: true }],
  ])('config %#', (settings, local, config) => {
    expect(voiceBarConfig(settings, local)).toEqual(config);
  });

  it.each([
    [true, { recording: false, quickNote: false, dictating: false }, false],
    [true, { recording: false, quickNote: false, dictating: true }, true],
    [false, { recording: true, quickNote: true, dictating: true }, false],
  ])('hide %s while %j: %s', (hide, busy, on) => {
    expect(stealthWanted(hide, busy)).toBe(on);
  });

  it.each([
    [{ recording: false, compactPanel: false, enabled: true }, ['recordNotes', 'quickNote', 'quickTodo', 'toggleWindow']],
    [{ recording: true, compactPanel: false, enabled: true }, ['recordNotes', 'quickNote', 'quickTodo', 'toggleWindow', 'muteMic']],
    [{ recording: false, compactPanel: true, enabled: true }, ['recordNotes', 'quickNote', 'quickTodo', 'toggleWindow', 'toggleClickThrough', 'moveUp', 'moveDown', 'moveLeft', 'moveRight']],
    [{ recording: true, compactPanel: true, enabled: false }, []],
  ])('registered in %j', (state, actions) => {
    expect(activeShortcuts(APP_SHORTCUT_DEFAULTS, state).map(([a]) => a)).toEqual(actions);
  });
});

describe('the shortcut queue', () => {
  it('replaces the set key by key, one change after the other, and reports refusals', async () => {
    const log: string[] = [];
    const held = new Map<string, () => void>();
    const queue = new ShortcutQueue({
      async register(key, onPress) {
        await new Promise((r) => setTimeout(r, 1));
        if (key === 'Taken+X') throw 'Taken+X is taken by another application';
        if (held.has(key)) throw `${key} is already registered`;
        held.set(key, onPress);
        log.push(`+${key}`);
      },
      async unregister(key) {
        if (!held.delete(key)) throw `${key} is not registered`;
        log.push(`-${key}`);
      },
    });
    const press = vi.fn();
    const first = queue.replace([['recordNotes', 'A'], ['quickNote', 'Taken+X']], press);
    const second = queue.replace([['recordNotes', 'A'], ['muteMic', 'B']], press);
    expect(await first).toEqual([{ action: 'quickNote', key: 'Taken+X', error: 'Taken+X is taken by another application' }]);
    expect(await second).toEqual([]);
    // A stayed registered through the change: a press meanwhile isn't lost.
    expect(log).toEqual(['+A', '+B']);
    held.get('A')!();
    expect(press).toHaveBeenLastCalledWith('recordNotes');

    const later = vi.fn();
    expect(await queue.replace([['quickNote', 'A']], later)).toEqual([]);
    expect(log).toEqual(['+A', '+B', '-B']);
    held.get('A')!();
    expect(later).toHaveBeenLastCalledWith('quickNote');
    expect(press).toHaveBeenCalledTimes(1);

    expect(await queue.replace([], later)).toEqual([]);
    expect(log).toEqual(['+A', '+B', '-B', '-A']);
  });

  it('runs a press that comes before the registration is answered, and none of a refused key', async () => {
    let refusedPress = () => {};
    const queue = new ShortcutQueue({
      async register(key, onPress) {
        if (key === 'Taken+X') {
          refusedPress = onPress;
          throw 'Taken+X is taken by another application';
        }
        // The core delivers a press the moment the key is registered, ahead of its answer.
        onPress();
      },
      async unregister() {},
    });
    const press = vi.fn();
    await queue.replace([['quickTodo', 'A'], ['quickNote', 'Taken+X']], press);
    refusedPress();
    expect(press.mock.calls).toEqual([['quickTodo']]);
  });

  it('takes over a key an earlier page left registered', async () => {
    const held = new Map<string, () => void>([['A', () => {}]]);
    const queue = new ShortcutQueue({
      async register(key, onPress) {
        if (held.has(key)) throw `${key} is already registered`;
        held.set(key, onPress);
      },
      async unregister(key) {
        if (!held.delete(key)) throw `${key} is not registered`;
      },
    });
    const press = vi.fn();
    expect(await queue.replace([['recordNotes', 'A'], ['muteMic', 'B']], press)).toEqual([]);
    held.get('A')!();
    expect(press).toHaveBeenLastCalledWith('recordNotes');
  });
});

describe('window moves and hints', () => {
  const area = { position: { x: 0, y: 32 }, size: { width: 1920, height: 1048 } };
  it.each([
    ['moveUp', { x: 100, y: 100 }, { x: 100, y: 50 }],
    ['moveUp', { x: 100, y: 40 }, { x: 100, y: 32 }],
    ['moveRight', { x: 1500, y: 100 }, { x: 1520, y: 100 }],
    ['moveLeft', { x: 10, y: 100 }, { x: 0, y: 100 }],
    ['moveDown', { x: 0, y: 600 }, { x: 0, y: 650 }],
  ] as const)('%s from %j ends at %j', (dir, at, to) => {
    expect(movedWithin(at, { width: 400, height: 300 }, area, dir, 1)).toEqual(to);
  });

  const base = {
    onboardingCompleted: true,
    voiceOnboardingCompleted: true,
    cloudEnabled: true,
    cloudPolishSelection: true,
    polishSelectionUsed: false,
    polishHintSince: new Date(2026, 0, 1, 9).getTime(),
    polishHintShown: null,
  };
  const now = new Date(2026, 0, 3, 12);
  it.each([
    ['first today', base, { day: '2026-01-03', count: 1 }],
    ['second today', { ...base, polishHintShown: { day: '2026-01-03', count: 1 } }, { day: '2026-01-03', count: 2 }],
    ['twice already', { ...base, polishHintShown: { day: '2026-01-03', count: 2 } }, null],
    ['a new day', { ...base, polishHintShown: { day: '2026-01-02', count: 2 } }, { day: '2026-01-03', count: 1 }],
    ['a week old', { ...base, polishHintSince: new Date(2025, 11, 27, 12).getTime() }, null],
    ['used already', { ...base, polishSelectionUsed: true }, null],
    ['cloud off', { ...base, cloudEnabled: false }, null],
    ['wizard not done', { ...base, voiceOnboardingCompleted: false }, null],
  ])('%s', (_, s, shown) => {
    expect(polishHint(s, now)).toEqual(shown);
  });

  it.each([
    [14, 'Dictations are kept for 14 days. Change in Settings.'],
    [-1, 'Dictations are kept until you delete them. Change in Settings.'],
  ])('history kept %s', (days, text) => {
    expect(historyNoticeText(days)).toBe(text);
  });
});
