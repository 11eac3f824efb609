// The voice models' state as the meetings list shows it: read once, then followed by event;
// the progress is polled every 2 s while they are being prepared.
import { useEffect, useState } from 'react';

import { invoke, listen } from '../shell';

export interface VoiceState {
  status: string | null; // null until known (or when it can't be read)
  percent: number | null;
}

export function voiceLine(v: VoiceState): string | null {
  if (v.status === null || v.status === 'ready') return null;
  if (v.status === 'preparing') return v.percent != null ? `Setting up voice: ${Math.round(v.percent)}%.` : 'Setting up voice.';
  return "Voice couldn't finish setting up.";
}

export function useVoiceStatus(): VoiceState & { retry(): void } {
  const [status, setStatus] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  useEffect(() => {
    invoke<string>('get_voice_status').then(
      (s) => typeof s === 'string' && setStatus(s),
      (e) => console.warn('get_voice_status failed:', e),
    );
    const stop = listen<string>('voice-status', (e) => typeof e.payload === 'string' && setStatus(e.payload));
    return () => void stop.then((f) => f());
  }, []);
  useEffect(() => {
    if (status !== 'preparing') return;
    const read = () =>
      invoke<number | null>('get_voice_progress').then(
        (p) => setPercent(typeof p === 'number' ? p : null),
        () => {},
      );
    void read();
    const timer = setInterval(read, 2_000);
    return () => clearInterval(timer);
  }, [status]);
  return {
    status,
    percent,
    retry: () => {
      setStatus('preparing');
      invoke('retry_voice_setup').catch((e) => console.warn('retry_voice_setup failed:', e));
    },
  };
}
