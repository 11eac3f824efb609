import { describe, expect, it } from 'vitest';

import { bannerLabel, clock, warnings } from './live';
import { DEFAULT_STATUS } from './model';

describe('warning rows', () => {
  it('come in order of priority', () => {
    const all = warnings({
      ...DEFAULT_STATUS,
      countdown: 20,
      limit_warning: 0,
      save_failures: 1,
      mic_dead: 'silent',
      transcribe_panics: 2,
      them_silent: true,
      zoom_access: true,
      catching_up: true,
    });
    expect(all.map((w) => w.key)).toEqual([
      'countdown',
      'save_failed',
      'mic',
      'transcribe_stopped',
      'them_silent',
      'zoom',
      'catching_up',
    ]);
    expect(all[0].text).toBe('Maximum recording length. Stopping in 20s.');
    expect(all[2].text).toBe("Your mic isn't sending any sound.");
  });

  it.each([
    [1, false, "Some lines couldn't be saved (disk full?)"],
    [2, true, "Some lines couldn't be saved and audio isn't being saved (disk full?)"],
    [0, true, "Audio isn't being saved (disk full?)"],
  ])('with %i lines lost and audio unsaved %s, one saving row reads %s', (lost, audio, text) => {
    const rows = warnings({ ...DEFAULT_STATUS, save_failures: lost, audio_unsaved: audio });
    expect(rows).toEqual([{ key: 'save_failed', text }]);
  });

  it('says what a newer Quill did to the saved meetings, in the core’s words, instead of a full disk', () => {
    const why = 'Your saved meetings were made by a newer Quill (format 19; this one reads up to 18), so nothing more of this meeting can be saved.';
    for (const audio of [false, true]) {
      const rows = warnings({ ...DEFAULT_STATUS, save_failures: 3, audio_unsaved: audio, save_refused: why });
      expect(rows).toEqual([{ key: 'save_failed', text: why }]);
    }
  });

  it('words the countdown by its cause and hides the limit row under it', () => {
    const silence = warnings({ ...DEFAULT_STATUS, countdown: 9, limit_warning: null, undo: false });
    expect(silence).toEqual([{ key: 'countdown', text: 'No one has spoken for a while. Stopping in 9s.', action: undefined }]);
    const limit = warnings({ ...DEFAULT_STATUS, limit_warning: 5 });
    expect(limit).toEqual([{ key: 'limit', text: 'Maximum recording length. Stopping in 5 min.', action: 'keep' }]);
    expect(warnings(DEFAULT_STATUS)).toEqual([]);
  });
});

describe('the banner', () => {
  it.each([
    [{ paused: true, catching_up: true }, true, 'Paused'],
    [{ catching_up: true }, false, 'Catching up'],
    [{}, true, 'Catching up'],
    [{}, false, 'Recording'],
  ])('%o busy %s reads %s', (s, busy, label) => {
    expect(bannerLabel({ ...DEFAULT_STATUS, ...s }, busy).label).toBe(label);
  });

  it('shows minutes unpadded and seconds in two digits', () => {
    expect(clock(0)).toBe('0:00');
    expect(clock(65)).toBe('1:05');
    expect(clock(3_725)).toBe('62:05');
  });
});
