// The update checker of the root view: a check 30 s after start and every 6 hours (until one
// finds an update), a check when the tray asks, the "Update Ready" dialog and the installing
// screen that replaces the whole window while the core installs. In a build that can't update
// nothing is checked: the tray's check says why instead, and so does Settings.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';

import { useNotices } from '../common/notices';
import { APP_NAME } from '../pieces/appName';
import { invoke, listen } from '../shell';
import {
  type Update,
  checkForUpdate,
  failedCheckNotice,
  installFailedText,
  unavailableText,
  updatesUnavailable,
} from './check';

export const FIRST_CHECK_MS = 30_000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

export interface Updates {
  // Found and not dismissed.
  available: boolean;
  update: Update | null;
  installing: boolean;
  // What to say where updates are offered when this build can't update; null when it can (or
  // before the core has said).
  unavailable: string | null;
  // Whether this build checks for updates at all; null until the core has said.
  checks: boolean | null;
  install(): void;
  dismiss(): void;
}

const UpdatesContext = createContext<Updates>({
  available: false,
  update: null,
  installing: false,
  unavailable: null,
  checks: null,
  install: () => {},
  dismiss: () => {},
});

export function useUpdates(): Updates {
  return useContext(UpdatesContext);
}

export function InstallingScreen() {
  return (
    <div data-testid="installing" className="flex h-full flex-col items-center justify-center gap-3 bg-zinc-50">
      <img src="/app-icon.png" alt={APP_NAME} width={80} height={80} />
      <div className="text-lg font-medium">Installing update...</div>
      <div className="text-sm text-zinc-500">The app will restart automatically</div>
      <div className="size-6 animate-spin rounded-full border-2 border-zinc-300 border-t-zinc-700" role="progressbar" />
    </div>
  );
}

export function UpdateDialog({ update, onLater, onInstall }: { update: Update; onLater(): void; onInstall(): void }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div role="dialog" aria-modal="true" aria-labelledby="update-title" className="w-[420px] rounded-xl bg-white p-6 shadow-xl">
        <h2 id="update-title" className="text-lg font-semibold">
          Update Ready
        </h2>
        <p className="mt-2 text-sm">Version {update.version} has been downloaded.</p>
        {update.body && (
          <p data-testid="release-notes" className="mt-3 max-h-48 overflow-auto whitespace-pre-line rounded bg-zinc-50 p-3 text-sm text-zinc-700">
            {update.body}
          </p>
        )}
        <p className="mt-3 text-sm text-zinc-500">The app will restart to apply the update.</p>
        <div className="mt-5 flex justify-end gap-2">
          <button type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-zinc-100" onClick={onLater}>
            Later
          </button>
          <button type="button" className="rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white" onClick={onInstall}>
            Install &amp; Restart
          </button>
        </div>
      </div>
    </div>
  );
}

export function UpdateChecker({ children }: { children: ReactNode }) {
  const notices = useNotices();
  const [update, setUpdate] = useState<Update | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const [checks, setChecks] = useState<boolean | null>(null);
  const found = useRef(false);
  const running = useRef(false);
  // Asked once: whether this build can update doesn't change while it runs.
  const whyUnavailable = useRef<Promise<string | null> | null>(null);
  const askWhy = useCallback(() => (whyUnavailable.current ??= updatesUnavailable((cmd) => invoke(cmd))), []);

  const check = useCallback(
    async (automatic: boolean) => {
      if (automatic && found.current) return;
      if (running.current) return;
      running.current = true;
      try {
        const why = await askWhy();
        if (why) {
          if (!automatic) notices.show({ id: 'update-check', text: unavailableText(why), durationMs: 8_000 });
          return;
        }
        if (!automatic) notices.show({ id: 'update-check', text: 'Checking for updates…', kind: 'loading' });
        const outcome = await checkForUpdate((cmd, args) => invoke(cmd, args), automatic);
        if (outcome.kind === 'failed') {
          console.warn('download_update failed:', outcome.error);
          const failed = failedCheckNotice(outcome.error);
          notices.show({
            id: 'update-check',
            text: failed.text,
            kind: 'error',
            durationMs: 15_000,
            ...(failed.retry ? { action: { label: 'Retry', run: () => void check(false) } } : {}),
          });
          return;
        }
        if (outcome.kind === 'none' && !automatic) {
          notices.show({ id: 'update-check', text: "You're up to date", durationMs: 4_000 });
          return;
        }
        if (!automatic) notices.dismiss('update-check');
        if (outcome.kind === 'update') {
          found.current = true;
          setUpdate(outcome.update);
          setDismissed(!outcome.mayOpen);
        }
      } finally {
        running.current = false;
      }
    },
    [notices, askWhy],
  );

  useEffect(() => {
    let live = true;
    void askWhy().then((why) => {
      if (!live) return;
      setUnavailable(why && unavailableText(why));
      setChecks(why === null);
    });
    return () => {
      live = false;
    };
  }, [askWhy]);

  // The automatic checks, and their start-up step in the log, only in a build that checks: the
  // first 30 s after the checker started, however long the core took to say.
  const started = useRef(Date.now());
  useEffect(() => {
    if (!checks) return;
    let every: ReturnType<typeof setInterval> | null = null;
    const first = setTimeout(
      () => {
        invoke('log_startup', { step: 'update check', ms: Math.round(performance.now()) }).catch(() => {});
        void check(true);
        every = setInterval(() => void check(true), CHECK_EVERY_MS);
      },
      Math.max(0, started.current + FIRST_CHECK_MS - Date.now()),
    );
    return () => {
      clearTimeout(first);
      if (every) clearInterval(every);
    };
  }, [check, checks]);

  useEffect(() => {
    const stop = listen('tray-check-updates', () => void check(false));
    return () => void stop.then((f) => f());
  }, [check]);

  const install = useCallback(() => {
    setInstalling(true);
    invoke('install_downloaded_update').catch((e) => {
      setInstalling(false);
      notices.show({ text: installFailedText(e), kind: 'error', durationMs: 8_000 });
    });
  }, [notices]);

  const value: Updates = {
    available: update !== null && !dismissed,
    update,
    installing,
    unavailable,
    checks,
    install,
    dismiss: () => setDismissed(true),
  };
  if (installing) return <InstallingScreen />;
  return (
    <UpdatesContext.Provider value={value}>
      {children}
      {update && !dismissed && <UpdateDialog update={update} onLater={() => setDismissed(true)} onInstall={install} />}
    </UpdatesContext.Provider>
  );
}
