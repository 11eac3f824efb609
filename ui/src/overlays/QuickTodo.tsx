// The quick to-do box's root view; its form comes with the to-do views.
import { useEffect, useState } from 'react';

import { APP_NAME } from '../pieces/appName';
import { listen } from '../shell';
import { useOverlayReady } from './ready';

export default function QuickTodo() {
  const [listening, setListening] = useState(false);
  useEffect(() => {
    const stop = listen('quick-todo-open', () => {});
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, []);
  useOverlayReady(listening);
  return (
    <div className="flex h-full items-center rounded-2xl bg-zinc-900/90 px-4 text-[13px] text-zinc-300">
      {APP_NAME}
    </div>
  );
}
