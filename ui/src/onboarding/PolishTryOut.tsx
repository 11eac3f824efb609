// The polish try-out: select the sample, press the polish keys, and the polished text comes
// back as a paste. Shown in the wizard and, from the home tip, as a dialog.
import { useEffect, useRef } from 'react';

import { analytics } from '../app/flags';
import type { SettingKey, Settings } from '../app/settings/schema';
import { displayForm } from '../common/combo';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { PermissionPanel, type Permissions } from '../updates/PermissionPanel';
import { POLISH_SAMPLE, polishState, polishWorked } from './steps';

export interface PolishTryOutProps {
  // Where it was opened: "first_run", "home_tip", "dictation_tile".
  surface: string;
  signedIn: boolean;
  settings: Settings;
  updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void>;
  permissions: Permissions;
  recording: boolean;
  askForSignIn(reason: string): void;
  worked: boolean;
  onWorked(): void;
}

export function PolishTryOut(props: PolishTryOutProps) {
  const { settings, permissions } = props;
  const notices = useNotices();
  const box = useRef<HTMLTextAreaElement>(null);
  const state = polishState({
    signedIn: props.signedIn,
    cloudEnabled: settings.cloudEnabled,
    cloudPolishSelection: settings.cloudPolishSelection,
    accessibility: permissions.results.accessibility === 'pass',
  });
  const keys = displayForm(settings.voiceShortcuts.polishSelection ?? '');
  const surface = props.surface;
  useEffect(() => {
    analytics().capture('polish_selection_try_it', { surface });
  }, [surface]);
  useEffect(() => {
    if (state !== 'ready' || !box.current) return;
    box.current.focus();
    box.current.select();
  }, [state]);

  const turnOn = async () => {
    try {
      await invoke('set_polish_settings', { cloud: settings.cloudPolish, auto: settings.autoPolish, selection: true });
      await props.updateSetting('cloudPolishSelection', true);
    } catch {
      notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 });
    }
  };

  return (
    <div data-testid="polish-try-out" data-state={state} className="flex flex-col gap-3 text-sm">
      <p>Select the text, then press {keys} to polish it. Press it again to undo.</p>
      {state === 'sign-in' && (
        <div className="flex items-center gap-2">
          <p>Sign in to polish text.</p>
          <button type="button" className="rounded-md border px-2 py-1" onClick={() => props.askForSignIn('cloudPolish')}>
            Sign in
          </button>
        </div>
      )}
      {state === 'cloud-off' && <p>Cloud is off. Turn it on in Settings › General to polish text.</p>}
      {state === 'switch-off' && (
        <div className="flex items-center gap-2">
          <p>Polish selected text is off.</p>
          <button type="button" className="rounded-md border px-2 py-1" onClick={() => void turnOn()}>
            Turn on
          </button>
        </div>
      )}
      {state === 'accessibility' && (
        <PermissionPanel permissions={permissions} recording={props.recording} only="accessibility" />
      )}
      {state === 'ready' && (
        <textarea
          ref={box}
          aria-label="Polish sample"
          rows={5}
          className="rounded-md border border-zinc-300 p-2"
          defaultValue={POLISH_SAMPLE}
          onPaste={(e) => {
            if (polishWorked(e.clipboardData.getData('text'))) props.onWorked();
          }}
        />
      )}
      {props.worked && <p className="text-green-700">It works. Press it again to undo.</p>}
      <p className="text-xs text-zinc-500">
        The selected text is sent to Quill's Polish model when you use this; not stored.
      </p>
    </div>
  );
}

// The same try-out as a dialog (the home tip's and the Dictation page's "Try it").
export function PolishDialog(props: PolishTryOutProps & { onClose(): void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && props.onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props]);
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/30" onMouseDown={props.onClose}>
      <div
        role="dialog"
        aria-label="Polish anything you type"
        className="w-[480px] rounded-xl bg-white p-5 shadow-xl"
        onMouseDown={(e) => e.stopPropagation()}
      >
        <h2 className="mb-3 text-lg font-semibold">Polish anything you type</h2>
        <PolishTryOut {...props} />
        <div className="mt-4 flex justify-end">
          <button type="button" className="rounded-md border px-3 py-1 text-sm" onClick={props.onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
