import { useEffect } from 'react';

import { currentLabel, emit } from '../shell';

// An overlay tells the core its page listens, once its listeners are in place.
export function useOverlayReady(listening: boolean) {
  useEffect(() => {
    if (listening) emit('overlay-ready', currentLabel()).catch(() => {});
  }, [listening]);
}
