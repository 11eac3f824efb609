// "Delete account" of the account settings: an inline confirmation, then the deletion with its
// one retry after the user confirmed it's them.
import { useRef, useState } from 'react';

import { useNotices } from '../../common/notices';
import { APP_NAME } from '../../pieces/appName';
import { invoke } from '../../shell';
import { useSignInState } from '../App';
import { deleteAccount } from './deleteAccount';
import { useGate } from './gate';

const BUTTON = 'rounded-md border border-zinc-300 px-3 py-1.5 text-sm hover:bg-zinc-50 disabled:opacity-50';
const DANGER = 'rounded-md bg-red-600 px-3 py-1.5 text-sm text-white hover:bg-red-700 disabled:opacity-50';

export function DeleteAccount() {
  const signIn = useSignInState();
  const gate = useGate();
  const notices = useNotices();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  // The gate and the hook change between renders; the retry uses the latest.
  const latest = useRef({ signIn, gate });
  latest.current = { signIn, gate };
  if (!signIn || signIn.state !== 'authenticated') return null;

  const run = async () => {
    setBusy(true);
    await deleteAccount(
      {
        invoke: (cmd) => invoke(cmd),
        askForSignIn: (reason, then) => latest.current.gate.askForSignIn(reason, then),
        forgetEmail: () => latest.current.signIn?.forgetEmail(),
        signOut: async () => {
          await latest.current.signIn?.signOut();
        },
        notify: (text, kind) => notices.show({ text, kind, durationMs: 8_000 }),
      },
      false,
    );
    setBusy(false);
    setConfirming(false);
  };

  return (
    <section data-testid="delete-account" className="flex flex-col gap-2">
      <div>
        <button type="button" className={BUTTON} disabled={busy} onClick={() => setConfirming(true)}>
          Delete account
        </button>
      </div>
      {confirming && (
        <div role="alertdialog" aria-label="Delete account" className="rounded-md border border-red-200 bg-red-50 p-3 text-sm">
          <p>
            Delete your {APP_NAME} account? Your sign-in is removed and you are signed out. Your notes, dictations and
            documents stay in the app.
          </p>
          <div className="mt-2 flex gap-2">
            <button type="button" className={DANGER} disabled={busy} onClick={() => void run()}>
              Delete account
            </button>
            <button type="button" className={BUTTON} onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
    </section>
  );
}
