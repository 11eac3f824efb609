import { describe, expect, it } from 'vitest';

import { DEFAULT_NOTICE_MS, type Notice, noticeLifetime, placeNotice } from './notices';

describe('notices', () => {
  // Every toast either leaves by itself or can be taken off: none stays with no way to go.
  it.each<[string, Notice, number | null]>([
    ['its own duration', { text: 'Copied', durationMs: 3_000 }, 3_000],
    ['a refusal without one', { id: 'start-failed', text: 'Could not start recording: x', kind: 'error' }, DEFAULT_NOTICE_MS],
    ['a plain notice', { text: 'Saved to /tmp/a.md' }, DEFAULT_NOTICE_MS],
    ['one with a close button', { id: 'signed-out', text: 'Signed out', closable: true }, null],
    ['work under way', { id: 'quit-saving', text: 'Saving…', kind: 'loading' }, null],
    ['a closable one with a duration', { text: 'Spell it so?', durationMs: 10_000, closable: true }, 10_000],
  ])('%s', (_, notice, lifetime) => expect(noticeLifetime(notice)).toBe(lifetime));

  it('puts a notice with an id in the place of the earlier one with that id', () => {
    const lost = { id: 'notes-notice', text: 'System audio stopped', key: 1 };
    const other = { text: 'Bookmark added', key: 2 };
    const back = { id: 'notes-notice', text: 'System audio is back', key: 3 };
    const first = placeNotice([], lost);
    expect(first).toEqual({ shown: [lost], replaced: [] });
    const second = placeNotice(placeNotice(first.shown, other).shown, back);
    expect(second.shown).toEqual([other, back]);
    expect(second.replaced).toEqual([lost]);
    // Without an id nothing is replaced.
    expect(placeNotice([other], { text: 'Bookmark added', key: 4 }).shown).toHaveLength(2);
  });
});
