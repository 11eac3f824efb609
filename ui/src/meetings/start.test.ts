import { describe, expect, it } from 'vitest';

import { startDecision } from './start';

describe('startDecision', () => {
  it.each([
    // Signing in comes first, whatever the set-up says.
    [false, false, false, 'sign-in'],
    [false, true, true, 'sign-in'],
    // The voice set-up before the meeting set-up, even when the latter is marked done.
    [true, false, true, 'voice-setup'],
    [true, false, false, 'voice-setup'],
    [true, true, false, 'meeting-setup'],
    [true, true, true, 'start'],
  ] as const)('signed in %s, voice set up %s, meeting set up %s: %s', (signedIn, voice, meeting, want) => {
    expect(startDecision(signedIn, { voiceOnboardingCompleted: voice, meetingSetupDone: meeting })).toBe(want);
  });
});
