// The voice model's status for the try-outs: asked once, then followed through "voice-status";
// the percentage is polled every 2 s while it prepares.
import { useEffect, useState } from 'react';

import { invoke, listen } from '../shell';

export interface VoiceStatus {
  status: string;
  progress: number | null;
  retry(): void;
}

export function useVoiceStatus(): VoiceStatus {
  const [status, setStatus] = useState('ready');
  const [progress, setProgress] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    invoke<string>('get_voice_status').then(
      (s) => live && typeof s === 'string' && setStatus(s),
      (e) => console.warn('get_voice_status failed:', e),
    );
    const stop = listen<string>('voice-status', (e) => {
      if (typeof e.payload === 'string') setStatus(e.payload);
    });
    return () => {
      live = false;
      void stop.then((f) => f());
    };
  }, []);
  useEffect(() => {
    if (status !== 'preparing') return;
    const poll = () =>
      invoke<number | null>('get_voice_progress').then(
        (p) => setProgress(typeof p === 'number' ? p : null),
        () => setProgress(null),
      );
    void poll();
    const every = setInterval(() => void poll(), 2_000);
    return () => clearInterval(every);
  }, [status]);
  return {
    status,
    progress,
    retry: () => void invoke('retry_voice_setup').catch((e) => console.warn('retry_voice_setup failed:', e)),
  };
}
