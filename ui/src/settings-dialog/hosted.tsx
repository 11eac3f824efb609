// Pieces the settings pages show but the first-run views own: the permission panel, the
// microphone picker, the voice model's status line and the polish try-out. Their module
// registers each one at load; a page shows nothing in its place until then.
import { type ComponentType, useSyncExternalStore } from 'react';

export interface HostedPieces {
  permissionPanel?: ComponentType<{ recording: boolean }>;
  micPicker?: ComponentType<{ value: string; onChange: (name: string) => void }>;
  voiceStatus?: ComponentType;
  openPolishTryout?: (surface: string) => void;
}

let pieces: HostedPieces = {};
const watchers = new Set<() => void>();

export function registerHosted(more: HostedPieces): void {
  pieces = { ...pieces, ...more };
  watchers.forEach((w) => w());
}

export function useHosted(): HostedPieces {
  return useSyncExternalStore(
    (w) => {
      watchers.add(w);
      return () => watchers.delete(w);
    },
    () => pieces,
  );
}
