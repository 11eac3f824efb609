// The call banner's root view; the banner's content comes with call detection.
import { useEffect, useState } from 'react';

import { APP_NAME } from '../pieces/appName';
import { ChevronIcon } from '../pieces/cloudPrivacy';
import { listen } from '../shell';
import { useOverlayReady } from './ready';

export default function CallBanner() {
  const [app, setApp] = useState('');
  const [listening, setListening] = useState(false);
  useEffect(() => {
    const stop = listen<{ app?: string }>('call-banner', (e) => setApp(e.payload?.app ?? ''));
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, []);
  useOverlayReady(listening);
  return (
    <div className="flex h-full items-center gap-2 rounded-2xl bg-zinc-900/90 p-4 text-[13px] text-zinc-100">
      <span>{app ? `${APP_NAME}: ${app}` : APP_NAME}</span>
      <ChevronIcon size={14} />
    </div>
  );
}
