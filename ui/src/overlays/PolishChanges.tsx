// The polish-changes panel's root view; its card comes with polish.
import { useEffect, useState } from 'react';

import { useFlash } from '../pieces/flash';
import { CheckIcon } from '../pieces/x';
import { listen } from '../shell';
import { useOverlayReady } from './ready';

export default function PolishChanges() {
  const [listening, setListening] = useState(false);
  const [copied] = useFlash();
  useEffect(() => {
    const stop = listen('polish-changes', () => {});
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, []);
  useOverlayReady(listening);
  return (
    <div className="flex h-full items-center justify-center rounded-full bg-zinc-900/90 text-zinc-300">
      {copied && <CheckIcon size={14} />}
    </div>
  );
}
