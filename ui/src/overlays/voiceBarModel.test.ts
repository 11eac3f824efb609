import { describe, expect, it } from 'vitest';

import {
  INITIAL_STATUS,
  barHeight,
  clock,
  effectiveState,
  keepLabel,
  micHint,
  pillClick,
  present,
  remaining,
  type BarView,
  type RecordingStatus,
} from './voiceBarModel';

const view = (over: Partial<BarView> = {}): BarView => ({
  state: 'idle',
  status: INITIAL_STATUS,
  hover: false,
  remember: null,
  polishHint: null,
  local: false,
  micName: '',
  ...over,
});
const status = (over: Partial<RecordingStatus>): RecordingStatus => ({ ...INITIAL_STATUS, ...over });

describe('time texts', () => {
  it.each([
    [0, '0:00'],
    [42.9, '0:42'],
    [75 * 60, '75:00'],
    [258, '4:18'],
  ])('clock(%s) is %s', (s, text) => expect(clock(s)).toBe(text));

  it.each([
    [status({ ms: 42_000 }), '0:42'],
    [status({ ms: 42_000, countdown: 258 }), '4:18 left'],
    [status({ ms: 42_000, limit_warning: 5 }), '5 min left'],
    [status({ ms: 42_000, countdown: 3, limit_warning: 5 }), '0:03 left'],
  ])('remaining %#', (s, text) => expect(remaining(s)).toBe(text));
});

describe('presentation by state', () => {
  it.each<[Partial<BarView>, Partial<ReturnType<typeof present>>]>([
    [{ state: 'hidden' }, { size: 'none' }],
    [{ state: 'idle' }, { size: 'idle', buttons: [], hint: null }],
    [{ state: 'idle', polishHint: 'Select text, press Ctrl+Alt+P to polish' }, { hint: 'Select text, press Ctrl+Alt+P to polish' }],
    [{ state: 'idle', hover: true, polishHint: 'x' }, { buttons: ['dictate', 'start'], hint: null }],
    [{ state: 'holding', hover: true }, { buttons: [], mark: 'wave', tone: 'accent', hint: 'Release to type · Esc to cancel' }],
    [{ state: 'hands-free', hover: true }, { buttons: ['cancel', 'dictate'], hint: 'Click to stop · Esc to cancel' }],
    [{ state: 'ending', hover: true }, { hint: 'Stopping soon · Esc to cancel' }],
    [{ state: 'hands-free', micName: '  A very long microphone name here  ' }, { hint: 'A very long microphone …' }],
    [{ state: 'memo', status: status({ ms: 42_000 }) }, { size: 'memo', text: '0:42', hint: null }],
    [{ state: 'memo', status: status({ ms: 42_000, countdown: 258 }), local: true }, { text: '0:42 · 4:18 left', hint: 'Local' }],
    [{ state: 'memo', status: status({ ms: 42_000, mic_dead: true }), hover: true }, { text: '0:42 · Mic silent', hint: 'Esc to cancel' }],
    [{ state: 'processing' }, { mark: 'quiet-wave', tone: 'mute', text: null }],
    [{ state: 'pasted' }, { mark: 'dot', tone: 'accent', text: 'Pasted' }],
    [{ state: 'recording', status: status({ ms: 61_000 }), local: true }, { buttons: ['stop'], tone: 'danger', text: '1:01  Stop', hint: 'Local' }],
    [{ state: 'recording', status: status({ ms: 61_000, mic_muted: true }) }, { buttons: [], text: '1:01  Mic muted', hint: null }],
    [{ state: 'recording', status: status({ mic_dead: true }) }, { buttons: [], text: '0:00  Mic silent' }],
    [{ state: 'recording', status: status({ paused: true, ms: 5_000 }) }, { tone: 'mute', text: '0:05  Paused' }],
    [{ state: 'recording', status: status({ catching_up: true }) }, { tone: 'warn', text: 'Catching up' }],
    [{ state: 'getting-ready' }, { text: 'Getting ready', mark: 'dot' }],
    [{ state: 'voice-unavailable', voiceReason: "Can't reach the downloads host" },
      { size: 'memo', mark: 'dot', tone: 'warn', text: "Voice isn't set up", hint: "Can't reach the downloads host" }],
    [{ state: 'voice-unavailable', voiceReason: 'x'.repeat(70) }, { hint: `${'x'.repeat(59)}…` }],
    [{ state: 'voice-unavailable' }, { text: "Voice isn't set up", hint: null }],
    [{ state: 'remember', remember: { heard: 'abcdefghijklmnopqrstuvwxy', meant: 'abcdefghijklmnopqrst' } },
      { size: 'memo', buttons: ['add', 'not-now'], text: 'Remember “abcdefghijklmnopqrs…” → “abcdefghijklmnopqrst”?' }],
    [{ state: 'remember' }, { text: null }],
    [{ state: 'sign-in' }, { size: 'memo', text: 'Sign in to keep dictating' }],
    [{ state: 'nothing-selected' }, { size: 'fixed', text: 'Nothing selected' }],
    [{ state: 'unpasted' }, { size: 'card' }],
    [{ state: 'from-the-future' }, { size: 'fixed', text: null, mark: null, buttons: [] }],
  ])('%j', (v, expected) => {
    expect(present(view(v))).toMatchObject(expected);
  });

  it('maps the effective states', () => {
    expect(effectiveState('ending', INITIAL_STATUS)).toBe('dictating');
    expect(effectiveState('recording', status({ paused: true, catching_up: true }))).toBe('paused');
  });

  it('a click on the pill stops, else dictates, else does nothing', () => {
    expect(pillClick(present(view({ state: 'recording' })))).toEqual({ event: 'voice-bar-action', payload: 'stop' });
    expect(pillClick(present(view({ state: 'recording', status: status({ mic_muted: true }) })))).toBeNull();
    expect(pillClick(present(view({ state: 'hands-free' })))).toEqual({ event: 'voice-bar-dictate' });
    expect(pillClick(present(view({ state: 'pasted' })))).toBeNull();
  });

  it.each([
    [status({ countdown: 10 }), 'Undo'],
    [status({ countdown: 10, undo: false }), null],
    [status({ limit_warning: 2 }), 'Keep recording'],
    [status({ limit_warning: 2, extend: false }), null],
    [status({}), null],
  ])('keep button %#', (s, label) => expect(keepLabel(s)).toBe(label));
});

describe('level meter', () => {
  it.each([
    [0.01, 3.75],
    [0, 2.25],
    [0.001, 2.25],
    [0.1, 11.25],
    [1, 15],
    [2, 15],
  ])('level %s draws %s px', (v, h) => expect(barHeight(v)).toBeCloseTo(h, 6));

  it('cuts a microphone name at 24 characters', () => {
    expect(micHint('x'.repeat(24))).toBe('x'.repeat(24));
    expect(micHint('x'.repeat(25))).toBe(`${'x'.repeat(23)}…`);
  });
});
