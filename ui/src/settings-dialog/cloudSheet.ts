// Whether the Cloud sheet is open: asked for by any Cloud request that turns Cloud on before the
// user has seen the sheet once.
import { useSyncExternalStore } from 'react';

let open = false;
const watchers = new Set<() => void>();

export function setCloudSheetOpen(on: boolean): void {
  open = on;
  watchers.forEach((w) => w());
}

export function useCloudSheetOpen(): boolean {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    () => open,
  );
}
