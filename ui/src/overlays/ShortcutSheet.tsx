// The shortcut sheet: every shortcut with its keys, a recorder per row, the conflict check and
// saving (voice shortcuts through the core first). While a row records, the app shortcuts, the
// voice shortcuts and the window's own keys (Ctrl+Q too) are paused so the keys reach the
// recorder; a window key is refused there with a sentence that says why, and the row records on.
// The sheet is a layer over the settings dialog: its Close, Escape (while no row records) and a
// click beside it close only the sheet, through `onClose`.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { useFrame } from '../app/frame';
import { useFlag } from '../app/flags';
import { holdQuitKey } from '../app/quit';
import { displayParts } from '../common/combo';
import { sentence, useNotices } from '../common/notices';
import { globalShortcut, invoke } from '../shell';
import { GnomeShortcutsOffer } from '../common/GnomeShortcutsOffer';
import { dictateLabel, shortcutsNote, useDesktopSession } from '../common/desktopSession';
import {
  DEFAULTS,
  PAUSED_APP_IDS,
  VOICE_IDS,
  allShortcuts,
  findConflict,
  labelOf,
  recordStep,
  sheetIds,
} from './shortcuts';

const CONFLICT_MS = 1_500;

function Keys({ combination }: { combination: string }) {
  return (
    <span className="flex gap-1">
      {displayParts(combination).map((p, i) => (
        <kbd key={i} className="rounded border border-zinc-300 bg-zinc-50 px-1.5 text-xs">
          {p}
        </kbd>
      ))}
    </span>
  );
}

export default function ShortcutSheet({ onClose }: { onClose: () => void }) {
  const frame = useFrame();
  const notices = useNotices();
  const answers = useFlag('answers');
  const session = useDesktopSession();
  const note = shortcutsNote(session);
  const { settings, updateSetting } = frame;
  const [recording, setRecording] = useState<string | null>(null);
  const [conflict, setConflict] = useState<{ id: string; with: string } | null>(null);
  // The window key just pressed on the recording row, refused.
  const [refused, setRefused] = useState<{ id: string; text: string } | null>(null);
  const conflictTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const paused = useRef(false);
  const quitKeyHold = useRef<(() => void) | null>(null);
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => card.current?.focus(), []);
  // Escape closes the sheet and nothing under it; while a row records, it ends the recording
  // instead (below).
  useEffect(() => {
    if (recording) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording, onClose]);

  // The pause follows whether any row records, not which.
  const setPaused = useCallback(
    (on: boolean) => {
      if (paused.current === on) return;
      paused.current = on;
      // Ctrl+Q reaches the recorder, which refuses it, instead of quitting.
      if (on) quitKeyHold.current = holdQuitKey();
      else quitKeyHold.current?.();
      frame.setShortcutsEnabled(!on);
      if (on)
        for (const id of PAUSED_APP_IDS) {
          const c = settings.shortcuts[id];
          if (c) void globalShortcut.unregister(c).catch(() => {});
        }
      invoke('pause_voice_shortcuts', { paused: on }).catch((e) => console.warn('pause_voice_shortcuts failed:', e));
    },
    [frame, settings.shortcuts],
  );

  // The pause and the recorder below are in place before the row shows "Press keys...": a passive
  // effect runs after the paint, so a key pressed as soon as the row showed it could reach the
  // window (Ctrl+Q quit) instead of the recorder.
  useLayoutEffect(() => setPaused(recording !== null), [recording, setPaused]);
  // A refusal stays until the row records something else or stops, not until the settings or
  // the frame change for another reason.
  useLayoutEffect(() => setRefused(null), [recording]);
  useEffect(
    () => () => {
      if (conflictTimer.current) clearTimeout(conflictTimer.current);
      setPaused(false);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const saveVoice = useCallback(
    async (bindings: typeof settings.voiceShortcuts) => {
      try {
        await invoke('set_voice_shortcuts', { bindings });
        await updateSetting('voiceShortcuts', bindings);
      } catch (e) {
        notices.show({ text: sentence(e), kind: 'error', durationMs: 8_000 });
      }
    },
    [notices, updateSetting],
  );

  const store = useCallback(
    async (id: string, combination: string) => {
      if ((VOICE_IDS as string[]).includes(id)) await saveVoice({ ...settings.voiceShortcuts, [id]: combination });
      else await updateSetting('shortcuts', { ...settings.shortcuts, [id]: combination });
    },
    [saveVoice, settings.shortcuts, settings.voiceShortcuts, updateSetting],
  );

  useLayoutEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (conflict) return;
      const step = recordStep(e);
      if (step.kind === 'ignore') return;
      if (step.kind === 'cancel') return setRecording(null);
      if (step.kind === 'windowKey') return setRefused({ id: recording, text: step.refusal });
      setRefused(null);
      const other = findConflict(recording, step.combination, allShortcuts(settings.shortcuts, settings.voiceShortcuts));
      if (other) {
        setConflict({ id: recording, with: other });
        conflictTimer.current = setTimeout(() => {
          setConflict(null);
          setRecording(null);
        }, CONFLICT_MS);
        return;
      }
      setRecording(null);
      void store(recording, step.combination);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [recording, conflict, settings.shortcuts, settings.voiceShortcuts, store]);

  const reset = async () => {
    setRecording(null);
    await updateSetting('shortcuts', { ...DEFAULTS.app });
    await saveVoice({ ...DEFAULTS.voice });
  };

  const row = (id: string, combination: string) => (
    <li key={id} data-testid={`shortcut-${id}`} className="flex flex-wrap items-center gap-x-3 py-1.5">
      {/* The dictate row says how this session dictates with its key, as the note below does. */}
      <span className="flex-1 text-sm">{id === 'dictate' ? dictateLabel(session) : labelOf(id)}</span>
      {conflict?.id === id ? (
        <span data-testid="shortcut-conflict" className="text-sm text-red-600">
          Conflicts with {labelOf(conflict.with)}
        </span>
      ) : (
        <button
          type="button"
          data-testid={`record-${id}`}
          onClick={() => {
            if (conflictTimer.current) clearTimeout(conflictTimer.current);
            setConflict(null);
            setRecording(recording === id ? null : id);
          }}
          className={`rounded-md border px-2 py-1 ${recording === id ? 'border-sky-400 bg-sky-50' : 'border-zinc-200'}`}
        >
          {recording === id ? <span className="text-sm">Press keys...</span> : <Keys combination={combination} />}
        </button>
      )}
      {session.triggers[combination] && (
        <span data-testid={`desktop-trigger-${id}`} className="basis-full text-xs text-zinc-500">
          Your desktop: {session.triggers[combination]}
        </span>
      )}
      {refused?.id === id && (
        <p role="alert" data-testid="shortcut-refused" className="basis-full pt-1 text-sm text-red-600">
          {refused.text}
        </p>
      )}
    </li>
  );

  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !recording) onClose();
      }}
    >
      <div
        ref={card}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="Shortcuts"
        data-testid="shortcut-sheet"
        className="max-h-[90vh] w-[34rem] overflow-auto rounded-xl bg-white p-5 shadow-xl outline-none"
      >
        <div className="mb-2 flex items-center">
          <h2 className="flex-1 text-lg font-semibold">Shortcuts</h2>
          <button type="button" className="text-sm text-zinc-500" onClick={() => void reset()}>
            Reset
          </button>
          <button type="button" className="ml-3 text-sm" onClick={() => (setRecording(null), onClose())}>
            Close
          </button>
        </div>
        {note && (
          <p data-testid="shortcuts-session-note" className="text-sm text-zinc-600">
            {note}
          </p>
        )}
        <GnomeShortcutsOffer session={session} setGnomeShortcuts={session.setGnomeShortcuts} />
        <h3 className="mt-2 text-xs font-semibold uppercase text-zinc-500">Dictation</h3>
        <ul className="divide-y divide-zinc-100">
          {VOICE_IDS.map((id) => row(id, settings.voiceShortcuts[id]))}
          <li className="flex items-center gap-3 py-1.5">
            <span className="flex-1 text-sm">Cancel dictation</span>
            <Keys combination="Esc" />
          </li>
        </ul>
        <h3 className="mt-3 text-xs font-semibold uppercase text-zinc-500">App</h3>
        <ul className="divide-y divide-zinc-100">{sheetIds(answers).map((id) => row(id, settings.shortcuts[id] ?? ''))}</ul>
      </div>
    </div>
  );
}
