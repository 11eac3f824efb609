// The permission panel: which permissions Quill has, where to turn on the missing ones, a
// re-check when the user comes back to the window, and a restart when a permission only takes
// effect after one. The settings page shows every row; the wizard's steps show one each.
import { useCallback, useEffect, useRef, useState } from 'react';

import { platform } from '../common/platform';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import {
  IDLE,
  type PermissionResults,
  RUNNING,
  type RowId,
  type RowStatus,
  recheckDue,
  rowStatus,
  runPermissionChecks,
  screenRowShown,
} from './permissions';

export interface Permissions {
  results: PermissionResults;
  run(): Promise<PermissionResults | null>;
}

// One run at a time: a call while one runs is ignored (null).
export function usePermissions(chosen: string, systemAudio: boolean): Permissions {
  const [results, setResults] = useState<PermissionResults>(IDLE);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = useCallback(async () => {
    if (running.current) return null;
    running.current = true;
    setResults(RUNNING);
    try {
      const r = await runPermissionChecks((cmd, args) => invoke(cmd, args), { chosen, systemAudio });
      if (live.current) setResults(r);
      return r;
    } finally {
      running.current = false;
    }
  }, [chosen, systemAudio]);
  return { results, run };
}

const TITLES: Record<RowId, string> = {
  microphone: 'Microphone',
  systemAudio: 'System audio',
  accessibility: 'Accessibility',
  screenRecording: platform.screenCapture,
};

const DOTS: Record<RowStatus, string> = {
  Allowed: 'bg-green-500',
  Needed: 'bg-amber-500',
  'Not confirmed': 'bg-zinc-400',
};

function screenNeededBefore(): boolean {
  try {
    return window.localStorage.getItem('larkwell_screen_recording_needed') === 'true';
  } catch {
    return false;
  }
}

export function PermissionPanel({
  permissions,
  recording,
  only,
  systemAudio = true,
}: {
  permissions: Permissions;
  recording: boolean;
  only?: RowId;
  systemAudio?: boolean;
}) {
  const notices = useNotices();
  const { results, run } = permissions;
  // Rows the user went off to turn on since the last check, and in this panel's life.
  const openedSinceCheck = useRef(new Set<RowId>());
  const [openedEver, setOpenedEver] = useState<Set<RowId>>(new Set());
  const lastStarted = useRef<number | null>(null);

  const runChecks = useCallback(() => {
    lastStarted.current = Date.now();
    void run();
  }, [run]);

  useEffect(() => {
    runChecks();
  }, [runChecks]);

  const rows: RowId[] = only
    ? [only]
    : ([
        'microphone',
        ...(systemAudio ? ['systemAudio'] : []),
        'accessibility',
        ...(screenRowShown(results, screenNeededBefore()) ? ['screenRecording'] : []),
      ] as RowId[]);

  const resultsRef = useRef(results);
  resultsRef.current = results;
  const rowsKey = rows.join(',');
  useEffect(() => {
    // The desktop has no address for one settings page: a needed row counts as opened when the
    // user leaves the window while it is shown, to turn the permission on elsewhere.
    const onBlur = () => {
      for (const row of rowsKey.split(',') as RowId[])
        if (resultsRef.current[row] === 'fail') openedSinceCheck.current.add(row);
    };
    const onFocus = () => {
      if (!recheckDue(openedSinceCheck.current.size, Date.now(), lastStarted.current)) return;
      const opened = [...openedSinceCheck.current];
      openedSinceCheck.current.clear();
      setOpenedEver((ever) => new Set([...ever, ...opened]));
      runChecks();
    };
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
    };
  }, [rowsKey, runChecks]);

  const texts = platform.permissions;
  const checking = results.overall === 'running';
  const restart = () =>
    invoke('restart_app').catch(() => notices.show({ text: "Couldn't restart", kind: 'error', durationMs: 8_000 }));

  return (
    <div data-testid="permission-panel" data-checking={checking} className="flex flex-col gap-2">
      {rows.map((row) => {
        const state = results[row];
        const needed = state === 'fail';
        const status = rowStatus(results, row);
        const hint = needed && openedEver.has(row);
        return (
          <div key={row} data-permission={row} data-state={state} className="rounded-lg border border-zinc-200 bg-white p-3">
            <div className="flex items-center gap-2">
              {state === 'running' || state === 'idle' ? (
                <span className="size-3 animate-spin rounded-full border-2 border-zinc-300 border-t-zinc-600" />
              ) : (
                <span className={`size-2.5 rounded-full ${DOTS[status ?? 'Allowed']}`} />
              )}
              <span className="font-medium">{TITLES[row]}</span>
              {status && (
                <span data-testid="permission-status" className="ml-auto text-xs text-zinc-500">
                  {status}
                </span>
              )}
            </div>
            <p className="mt-1 text-sm text-zinc-600">{texts.rows[row].purpose}</p>
            {needed && (
              <div className="mt-2 flex flex-col gap-1 text-sm">
                <p data-testid="where">{texts.rows[row].where}</p>
                {row === 'microphone' && results.micNeverAsked && <p>{texts.micNeverAsked}</p>}
                {row === 'microphone' && results.micError && <p className="text-red-700">{results.micError}</p>}
                {hint && (
                  <div className="flex items-center gap-2">
                    <p>{texts.restartHint}</p>
                    <button
                      type="button"
                      className="rounded-md border border-zinc-300 px-2 py-1 text-xs disabled:opacity-50"
                      disabled={recording}
                      title={recording ? 'Stop the recording first' : undefined}
                      onClick={() => void restart()}
                    >
                      Quit and reopen
                    </button>
                  </div>
                )}
              </div>
            )}
          </div>
        );
      })}
      {rows.includes('systemAudio') && results.systemAudioUnverified && (
        <p className="text-sm text-zinc-600">
          Couldn't confirm system audio because nothing is playing. Play some audio, then check again.
        </p>
      )}
      <div>
        <button
          type="button"
          className="rounded-md border border-zinc-300 px-3 py-1 text-sm disabled:opacity-50"
          disabled={checking}
          onClick={runChecks}
        >
          Check again
        </button>
      </div>
    </div>
  );
}
