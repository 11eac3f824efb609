// The offer to put Quill's shortcuts into GNOME's own keyboard shortcuts (a Wayland session
// without the desktop's shortcut portal), and the way back. Quill changes GNOME's settings only
// on this yes, and takes its entries out again on the no.
import { useState } from 'react';

import { type DesktopSession, gnomeOffer } from './desktopSession';
import { sentence } from './notices';

export function GnomeShortcutsOffer({
  session,
  setGnomeShortcuts,
}: {
  session: DesktopSession;
  setGnomeShortcuts(on: boolean): Promise<void>;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const offer = gnomeOffer(session);
  if (!offer) return null;
  const act = async () => {
    setBusy(true);
    setError(null);
    try {
      await setGnomeShortcuts(offer === 'add');
    } catch (e) {
      setError(sentence(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div data-testid="gnome-shortcuts-offer" className="flex flex-wrap items-center gap-2 py-1">
      <button
        type="button"
        disabled={busy}
        data-testid={offer === 'add' ? 'gnome-shortcuts-add' : 'gnome-shortcuts-remove'}
        className="rounded-md border border-zinc-300 px-2 py-1 text-sm"
        onClick={() => void act()}
      >
        {offer === 'add' ? "Add to GNOME's keyboard shortcuts" : "Take out of GNOME's keyboard shortcuts"}
      </button>
      {error && (
        <p role="alert" className="basis-full text-sm text-red-600">
          {error}
        </p>
      )}
    </div>
  );
}
