// The voice state as every page shows it: one state from the core ("get_voice_state", read once
// and again at each "voice-status" event), one line of text made from it, and a Retry only where
// a retry can do something. While voice is being set up the percentage is polled every 2 s (while
// the page is shown).
import { useCallback, useEffect, useRef, useState } from 'react';

import { invoke, listen } from '../shell';
import { NewestRead } from './newestRead';
import { everyWhileShown } from './shown';
import { sentence } from './notices';

export interface VoiceState {
  // "preparing", "ready", "failed" or "unavailable"; null until known (or when it can't be read)
  status: string | null;
  // Why voice failed or can't be set up, in a few words; null otherwise.
  reason: string | null;
}

export interface VoiceView extends VoiceState {
  percent: number | null;
}

export const UNKNOWN: VoiceState = { status: null, reason: null };

// The core's answer, or nothing known when it isn't one.
export function asVoiceState(value: unknown): VoiceState {
  if (!value || typeof value !== 'object') return UNKNOWN;
  const { status, reason } = value as Record<string, unknown>;
  return {
    status: typeof status === 'string' ? status : null,
    reason: typeof reason === 'string' && reason.trim() !== '' ? reason.trim() : null,
  };
}

// Only a setup that failed can be asked to try again; one that can't run at all can't.
export function canRetry(v: VoiceState): boolean {
  return v.status !== null && v.status !== 'ready' && v.status !== 'preparing' && v.status !== 'unavailable';
}

// The line a page shows; null when there is nothing to say.
export function voiceLine(v: VoiceView): string | null {
  if (v.status === null || v.status === 'ready') return null;
  if (v.status === 'preparing') return v.percent != null ? `Setting up voice: ${Math.round(v.percent)}%.` : 'Setting up voice.';
  if (v.status === 'unavailable') return `Voice isn't set up. ${sentence(v.reason ?? 'This build has no signing key for voice models')}`;
  return v.reason ? `Voice couldn't finish setting up. ${sentence(v.reason)}` : "Voice couldn't finish setting up.";
}

export interface VoiceFollow extends VoiceView {
  retry(): void;
}

export function useVoiceState(): VoiceFollow {
  const [state, setState] = useState<VoiceState>(UNKNOWN);
  const [percent, setPercent] = useState<number | null>(null);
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
  return {
    ...state,
    percent,
    retry: () => {
      setState({ status: 'preparing', reason: null });
      // A refusal says why nothing can run; the state read after it shows that.
      invoke('retry_voice_setup').catch((e) => {
        console.warn('retry_voice_setup failed:', e);
        void read();
      });
    },
  };
}
