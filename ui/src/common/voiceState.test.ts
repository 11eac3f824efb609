import { describe, expect, it } from 'vitest';

import { type VoiceState, asVoiceState, canRetry, voiceLine } from './voiceState';

const NO_KEY = 'This build has no signing key for voice models';

describe('the voice state', () => {
  // One state, one line and one Retry decision for every page that shows voice.
  it.each<[VoiceState, number | null, string | null, boolean]>([
    [{ status: null, reason: null }, null, null, false],
    [{ status: 'ready', reason: null }, null, null, false],
    [{ status: 'preparing', reason: null }, null, 'Setting up voice.', false],
    [{ status: 'preparing', reason: null }, 42.4, 'Setting up voice: 42%.', false],
    [{ status: 'failed', reason: null }, null, "Voice couldn't finish setting up.", true],
    [
      { status: 'failed', reason: "Can't reach the downloads host" },
      null,
      "Voice couldn't finish setting up. Can't reach the downloads host.",
      true,
    ],
    [{ status: 'unavailable', reason: NO_KEY }, null, `Voice isn't set up. ${NO_KEY}.`, false],
    [{ status: 'unavailable', reason: null }, null, `Voice isn't set up. ${NO_KEY}.`, false],
    // A status this page doesn't know is a failure it can't explain.
    [{ status: 'failed: checksum', reason: null }, null, "Voice couldn't finish setting up.", true],
  ])('%o at %s%%', (state, percent, line, retry) => {
    expect(voiceLine({ ...state, percent })).toBe(line);
    expect(canRetry(state)).toBe(retry);
  });

  it.each<[unknown, VoiceState]>([
    [{ status: 'failed', reason: "Can't reach the downloads host" }, { status: 'failed', reason: "Can't reach the downloads host" }],
    [{ status: 'ready', reason: null }, { status: 'ready', reason: null }],
    [{ status: 'failed', reason: '  ' }, { status: 'failed', reason: null }],
    ['ready', { status: null, reason: null }],
    [null, { status: null, reason: null }],
    [{ status: 3, reason: 7 }, { status: null, reason: null }],
  ])('reads %o', (answer, state) => expect(asVoiceState(answer)).toEqual(state));
});
