import { beforeAll, describe, expect, it } from 'vitest';

import { setAppLocale } from './locale';
import { type VoicePlaces, type VoiceState, asVoiceState, canRetry, triedText, voiceLine, voicePlaces } from './voiceState';

const NO_KEY = 'This build has no signing key for voice models';
const UNAVAILABLE = `Voice isn't set up. ${NO_KEY}.`;

describe('the voice state', () => {
  // One state, one line and one Retry decision for every page that shows voice.
  it.each<[VoiceState, number | null, string | null, boolean]>([
    [{ status: null, reason: null, retryable: false, triedAt: null }, null, null, false],
    [{ status: 'ready', reason: null, retryable: false, triedAt: null }, null, null, false],
    [{ status: 'preparing', reason: null, retryable: false, triedAt: null }, null, 'Setting up voice.', false],
    [{ status: 'preparing', reason: null, retryable: false, triedAt: null }, 42.4, 'Setting up voice: 42%.', false],
    [{ status: 'failed', reason: null, retryable: true, triedAt: null }, null, "Voice couldn't finish setting up.", true],
    [
      { status: 'failed', reason: "Can't reach the downloads host", retryable: true, triedAt: null },
      null,
      "Voice couldn't finish setting up. Can't reach the downloads host.",
      true,
    ],
    // A failed setup that has ended: nothing is left to act on a Retry, so there is none.
    [
      { status: 'failed', reason: 'The setup started without an engine', retryable: false, triedAt: null },
      null,
      "Voice couldn't finish setting up. The setup started without an engine.",
      false,
    ],
    [{ status: 'unavailable', reason: NO_KEY, retryable: false, triedAt: null }, null, UNAVAILABLE, false],
    [{ status: 'unavailable', reason: null, retryable: false, triedAt: null }, null, UNAVAILABLE, false],
    // A status this page doesn't know is a failure it can't explain.
    [{ status: 'failed: checksum', reason: null, retryable: true, triedAt: null }, null, "Voice couldn't finish setting up.", true],
  ])('%o at %s%%', (state, percent, line, retry) => {
    expect(voiceLine({ ...state, percent })).toBe(line);
    expect(canRetry(state)).toBe(retry);
  });

  it.each<[unknown, VoiceState]>([
    [
      { status: 'failed', reason: "Can't reach the downloads host", retry: true },
      { status: 'failed', reason: "Can't reach the downloads host", retryable: true, triedAt: null },
    ],
    [{ status: 'failed', reason: 'x', retry: false }, { status: 'failed', reason: 'x', retryable: false, triedAt: null }],
    // An answer without the word: a failure can be tried again, nothing else can.
    [{ status: 'failed', reason: '  ' }, { status: 'failed', reason: null, retryable: true, triedAt: null }],
    [{ status: 'ready', reason: null, retry: true }, { status: 'ready', reason: null, retryable: false, triedAt: null }],
    [{ status: 'unavailable', reason: NO_KEY, retry: true }, { status: 'unavailable', reason: NO_KEY, retryable: false, triedAt: null }],
    ['ready', { status: null, reason: null, retryable: false, triedAt: null }],
    [null, { status: null, reason: null, retryable: false, triedAt: null }],
    [{ status: 3, reason: 7 }, { status: null, reason: null, retryable: false, triedAt: null }],
    // When a failure was tried, only for a failure and only as a time.
    [
      { status: 'failed', reason: 'x', retry: true, triedAt: 1_700_000_000_000 },
      { status: 'failed', reason: 'x', retryable: true, triedAt: 1_700_000_000_000 },
    ],
    [{ status: 'failed', reason: 'x', triedAt: '12' }, { status: 'failed', reason: 'x', retryable: true, triedAt: null }],
    [{ status: 'failed', reason: 'x', triedAt: 0 }, { status: 'failed', reason: 'x', retryable: true, triedAt: null }],
    [{ status: 'ready', reason: null, triedAt: 5 }, { status: 'ready', reason: null, retryable: false, triedAt: null }],
  ])('reads %o', (answer, state) => expect(asVoiceState(answer)).toEqual(state));

  // A Retry that changed nothing is seen to have run: the line says when it was tried, to the
  // second within the first minute, and that moves on as time passes.
  const AT = 1_700_000_000_000; // 22:13:20 UTC
  beforeAll(() => {
    process.env.TZ = 'UTC';
    setAppLocale('en-GB');
  });
  it.each<[number, string]>([
    [0, 'tried at 22:13:20'],
    [59_999, 'tried at 22:13:20'],
    [-5_000, 'tried at 22:13:20'],
    [60_000, 'tried 1 min ago'],
    [2 * 60_000 + 30_000, 'tried 2 min ago'],
    [59 * 60_000, 'tried 59 min ago'],
    [60 * 60_000, 'tried 1 h ago'],
    [5 * 3_600_000 + 1, 'tried 5 h ago'],
  ])('%i ms later: %s', (later, text) => expect(triedText(AT, AT + later)).toBe(text));

  it('a failure tried again says so, and when', () => {
    const failed = { status: 'failed', reason: 'Still can\'t reach the downloads host', retryable: true, triedAt: AT, percent: null };
    expect(voiceLine({ ...failed, now: AT + 1_000 })).toBe("Voice couldn't finish setting up. Still can't reach the downloads host · tried at 22:13:20.");
    expect(voiceLine({ ...failed, now: AT + 125_000 })).toBe("Voice couldn't finish setting up. Still can't reach the downloads host · tried 2 min ago.");
    // Word for word the core's refusal without the time.
    expect(voiceLine({ ...failed, now: AT }, false)).toBe("Voice couldn't finish setting up. Still can't reach the downloads host.");
    expect(voiceLine({ ...failed, reason: null, now: AT })).toBe("Voice couldn't finish setting up · tried at 22:13:20.");
    // Tried again a few seconds later: a new time.
    expect(voiceLine({ ...failed, triedAt: AT + 4_000, now: AT + 4_050 })).toBe(
      "Voice couldn't finish setting up. Still can't reach the downloads host · tried at 22:13:24.",
    );
    const places = voicePlaces({ ...failed, reason: "The voice model couldn't be loaded", now: AT + 600_000 }, true);
    expect(places.notice).toBe("Voice couldn't finish setting up. The voice model couldn't be loaded · tried 10 min ago.");
    expect(places.record.why).toBe("Voice couldn't finish setting up. The voice model couldn't be loaded.");
  });
});

describe('every place that offers voice', () => {
  const SIGN_IN = { kind: 'signIn', label: 'Sign in to dictate' } as const;
  const PRESS_IN = { kind: 'signIn' } as const;
  const GO = { kind: 'go' } as const;
  const EMPTY_START = 'No meetings yet. Press Start meeting to begin.';
  const ENDED = "Voice couldn't finish setting up. The setup started without an engine.";
  const FAILED = "Voice couldn't finish setting up. Can't reach the downloads host.";
  const state = (status: string | null, reason: string | null = null, retryable = false, percent: number | null = null) => ({
    status,
    reason,
    retryable,
    triedAt: null,
    percent,
  });

  // Voice state and signed-in → the sidebar's line, what a press does, whether Start meeting and
  // Resume can be pressed (and why not), and the empty list's line.
  it.each<[string, ReturnType<typeof state>, boolean, Omit<VoicePlaces, 'notice'>]>([
    [
      'ready, signed out',
      state('ready'),
      false,
      { sidebar: SIGN_IN, press: PRESS_IN, record: { enabled: true, why: null }, emptyList: EMPTY_START },
    ],
    ['ready, signed in', state('ready'), true, { sidebar: null, press: GO, record: { enabled: true, why: null }, emptyList: EMPTY_START }],
    [
      'not read yet, signed out',
      state(null),
      false,
      { sidebar: SIGN_IN, press: PRESS_IN, record: { enabled: true, why: null }, emptyList: EMPTY_START },
    ],
    // Voice on its way: signing in is what's missing; recording waits for voice.
    [
      'preparing, signed out',
      state('preparing', null, false, 10),
      false,
      { sidebar: SIGN_IN, press: PRESS_IN, record: { enabled: false, why: 'Setting up voice: 10%.' }, emptyList: 'No meetings yet.' },
    ],
    [
      'failed with a retry left, signed out',
      state('failed', "Can't reach the downloads host", true),
      false,
      {
        sidebar: { kind: 'retry', text: FAILED, label: 'Sign in to dictate' },
        press: PRESS_IN,
        record: { enabled: false, why: FAILED },
        emptyList: 'No meetings yet.',
      },
    ],
    [
      'failed with a retry left, signed in',
      state('failed', "Can't reach the downloads host", true),
      true,
      { sidebar: null, press: GO, record: { enabled: false, why: FAILED }, emptyList: 'No meetings yet.' },
    ],
    // Voice that can't come: every place says why, none offers a sign-in.
    [
      'unavailable in this build, signed out',
      state('unavailable', NO_KEY),
      false,
      {
        sidebar: { kind: 'why', text: UNAVAILABLE },
        press: { kind: 'why', text: UNAVAILABLE },
        record: { enabled: false, why: UNAVAILABLE },
        emptyList: 'No meetings yet.',
      },
    ],
    [
      'unavailable in this build, signed in',
      state('unavailable', NO_KEY),
      true,
      { sidebar: null, press: { kind: 'why', text: UNAVAILABLE }, record: { enabled: false, why: UNAVAILABLE }, emptyList: 'No meetings yet.' },
    ],
    [
      'failed and ended, signed out',
      state('failed', 'The setup started without an engine', false),
      false,
      {
        sidebar: { kind: 'why', text: ENDED },
        press: { kind: 'why', text: ENDED },
        record: { enabled: false, why: ENDED },
        emptyList: 'No meetings yet.',
      },
    ],
  ])('%s', (_, voice, signedIn, places) =>
    // Without a time of the failure, the page's line is the Start's reason.
    expect(voicePlaces(voice, signedIn)).toEqual({ ...places, notice: places.record.why }),
  );
});
