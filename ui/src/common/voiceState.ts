// The voice state as every page shows it: one state from the core ("get_voice_state", read once
// and again at each "voice-status" event), one line of text made from it, and a Retry only where
// a retry can do something. While voice is being set up the percentage is polled every 2 s (while
// the page is shown); a failure says when it was tried, which is read again every 15 s.
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../shell';
import { appLocale } from './locale';
import { NewestRead } from './newestRead';
import { everyWhileShown } from './shown';
import { sentence } from './notices';

export interface VoiceState {
  // "preparing", "ready", "failed" or "unavailable"; null until known (or when it can't be read)
  status: string | null;
  // Why voice failed or can't be set up, in a few words; null otherwise.
  reason: string | null;
  // Whether a retry can start the setup again (the core's "retry"): false once a failed setup
  // has ended (nothing is left to act on it) and for every state but a failure.
  retryable: boolean;
  // When the failed attempt was made (ms since the Unix epoch, the core's "triedAt"); null when
  // not known and for every state but a failure.
  triedAt: number | null;
}

export interface VoiceView extends VoiceState {
  percent: number | null;
  // The time the line is read at (ms since the Unix epoch); now when not given.
  now?: number;
}

export const UNKNOWN: VoiceState = { status: null, reason: null, retryable: false, triedAt: null };

// The core's answer, or nothing known when it isn't one. An answer without "retry" counts a
// failure as one that can be tried again.
export function asVoiceState(value: unknown): VoiceState {
  if (!value || typeof value !== 'object') return UNKNOWN;
  const { status, reason, retry, triedAt } = value as Record<string, unknown>;
  const known = typeof status === 'string' ? status : null;
  const failed = known !== null && known !== 'ready' && known !== 'preparing' && known !== 'unavailable';
  return {
    status: known,
    reason: typeof reason === 'string' && reason.trim() !== '' ? reason.trim() : null,
    retryable: failed && retry !== false,
    triedAt: failed && typeof triedAt === 'number' && Number.isFinite(triedAt) && triedAt > 0 ? triedAt : null,
  };
}

// When a failed attempt was made, as the failure line says it: within the first minute (and for
// a time ahead of `now`) its time to the second, "tried at 14:03:27", so a Retry that fails again
// at once shows a new time; then "tried 2 min ago", then "tried 3 h ago".
export function triedText(triedAt: number, now: number): string {
  const minutes = Math.floor((now - triedAt) / 60_000);
  if (minutes < 1)
    return `tried at ${new Date(triedAt).toLocaleTimeString(appLocale(), { hour: '2-digit', minute: '2-digit', second: '2-digit' })}`;
  if (minutes < 60) return `tried ${minutes} min ago`;
  return `tried ${Math.floor(minutes / 60)} h ago`;
}

// Only a setup that failed and still runs can be asked to try again; one that can't run at all,
// or that has ended, can't: then there is no Retry to press.
export function canRetry(v: VoiceState): boolean {
  return v.status !== null && v.status !== 'ready' && v.status !== 'preparing' && v.status !== 'unavailable' && v.retryable;
}

// Voice can't come in this run whatever the user does: this build can't set it up, or its setup
// failed and ended. Signing in is then no way to it.
export function voiceBlocked(v: VoiceState): boolean {
  return v.status === 'unavailable' || (v.status !== null && v.status !== 'ready' && v.status !== 'preparing' && !v.retryable);
}

// The line a page shows; null when there is nothing to say. A failure says when it was tried
// when `tried` (the lines that stay on a page); without it the line is the core's refusal word
// for word.
export function voiceLine(v: VoiceView, tried = true): string | null {
  if (v.status === null || v.status === 'ready') return null;
  if (v.status === 'preparing') return v.percent != null ? `Setting up voice: ${Math.round(v.percent)}%.` : 'Setting up voice.';
  if (v.status === 'unavailable') return `Voice isn't set up. ${sentence(v.reason ?? 'This build has no signing key for voice models')}`;
  const when = tried && v.triedAt !== null ? triedText(v.triedAt, v.now ?? Date.now()) : null;
  if (!v.reason) return when ? `Voice couldn't finish setting up · ${when}.` : "Voice couldn't finish setting up.";
  return `Voice couldn't finish setting up. ${sentence(when ? `${v.reason} · ${when}` : v.reason)}`;
}

// What a press that needs voice does (the dictation and meeting shortcuts, the voice bar's
// microphone, the checklist's "Try dictation"): say why voice can't come, ask for the sign-in
// that is all that's missing, or go on.
export type VoicePress = { kind: 'why'; text: string } | { kind: 'signIn' } | { kind: 'go' };

export function voicePress(v: VoiceState, signedIn: boolean): VoicePress {
  if (voiceBlocked(v)) return { kind: 'why', text: voiceLine({ ...v, percent: null }, false) ?? '' };
  return signedIn ? { kind: 'go' } : { kind: 'signIn' };
}

// Every place that offers voice or a sign-in for it, from the one voice state.
export interface VoicePlaces {
  // The sidebar's line while signed out: "Sign in to dictate", or why voice can't come; while a
  // failed setup can be tried again, the failure line with Retry above the sign-in. Null when
  // signed in (the account menu shows).
  sidebar:
    | { kind: 'signIn'; label: string }
    | { kind: 'retry'; text: string; label: string }
    | { kind: 'why'; text: string }
    | null;
  // The line a page shows about voice (with when a failure was tried), null when there is none.
  notice: string | null;
  // A press of the shortcuts, the microphone button or "Try dictation".
  press: VoicePress;
  // Start meeting, a prepared meeting's Start and a meeting's Resume: greyed while voice isn't
  // ready, with the voice line as the reason.
  record: { enabled: boolean; why: string | null };
  // Under an empty meetings list: it sends to Start meeting only while that can be pressed.
  emptyList: string;
}

export function voicePlaces(v: VoiceView, signedIn: boolean): VoicePlaces {
  const press = voicePress(v, signedIn);
  const line = voiceLine(v, false);
  const notice = voiceLine(v);
  const label = 'Sign in to dictate';
  const sidebar = signedIn
    ? null
    : press.kind === 'why'
      ? press
      : canRetry(v)
        ? { kind: 'retry' as const, text: notice ?? '', label }
        : { kind: 'signIn' as const, label };
  return {
    sidebar,
    notice,
    press,
    record: { enabled: line === null, why: line },
    emptyList: line === null ? 'No meetings yet. Press Start meeting to begin.' : 'No meetings yet.',
  };
}

export interface VoiceFollow extends VoiceView {
  retry(): void;
}

export function useVoiceState(): VoiceFollow {
  const [state, setState] = useState<VoiceState>(UNKNOWN);
  const [percent, setPercent] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const reads = useRef(new NewestRead());
  const read = useCallback(
    () =>
      reads.current
        .run(invoke<unknown>('get_voice_state'), (v) => setState(asVoiceState(v)))
        .catch((e) => console.warn('get_voice_state failed:', e)),
    [],
  );
  useEffect(() => {
    let live = true;
    void read();
    // The event says that the state changed; the state itself is read, reason and all.
    const stop = listen<string>('voice-status', () => live && void read());
    return () => {
      live = false;
      void stop.then((f) => f());
    };
  }, [read]);
  useEffect(() => {
    if (state.status !== 'preparing') return;
    const poll = () =>
      invoke<number | null>('get_voice_progress').then(
        (p) => setPercent(typeof p === 'number' ? p : null),
        () => setPercent(null),
      );
    void poll();
    return everyWhileShown(() => void poll(), 2_000);
  }, [state.status]);
  // A failure's "tried … ago" moves on with the time while it is shown.
  useEffect(() => {
    if (state.triedAt === null) return;
    setNow(Date.now());
    return everyWhileShown(() => setNow(Date.now()), 15_000);
  }, [state.triedAt]);
  return {
    ...state,
    percent,
    now,
    retry: () => {
      setState({ status: 'preparing', reason: null, retryable: false, triedAt: null });
      // A refusal says why nothing can run; the state read after it shows that.
      invoke('retry_voice_setup').catch((e) => {
        console.warn('retry_voice_setup failed:', e);
        void read();
      });
    },
  };
}
