// The Cloud card and sheet, and the Privacy and Account pages of the settings.
import { useContext, useEffect, useRef, useState } from 'react';

import { analytics, useFlag } from '../app/flags';
import { useFrame } from '../app/frame';
import { DeleteAccount } from '../app/signin/DeleteAccount';
import { useNotices } from '../common/notices';
import { useMeetings } from '../meetings/useMeetings';
import { invoke } from '../shell';
import { TodoStateContext } from '../todos/todoState';
import { useUpdates } from '../updates/Updates';
import { BUTTON, DANGER, PRIMARY, Section, Switch, ToggleRow, errorText } from './controls';
import { setCloudSheetOpen, useCloudSheetOpen } from './cloudSheet';
import {
  CLOUD_KEEPS,
  CLOUD_STOPS,
  analyticsLine,
  micLine,
  processedNotStored,
  savedOrSent,
  staysOnComputer,
  stillConnects,
} from './privacy';

export function CloudSwitch() {
  const frame = useFrame();
  const on = frame.settings.cloudEnabled;
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="flex flex-col">
        <span className="text-sm font-medium">{on ? 'Cloud enabled' : 'Cloud disabled'}</span>
        <span className="text-xs text-zinc-500">Polish, summaries, Ask and Live Answers: processed, not stored</span>
      </div>
      <Switch label="Cloud" on={on} onChange={(next) => frame.requestCloud(next)} />
    </div>
  );
}

function List({ title, items, testid }: { title: string; items: string[]; testid?: string }) {
  return (
    <div className="flex flex-col gap-1" data-testid={testid}>
      <span className="text-xs font-semibold text-zinc-700">{title}</span>
      <ul className="list-disc pl-5 text-xs text-zinc-600">
        {items.map((i) => (
          <li key={i}>{i}</li>
        ))}
      </ul>
    </div>
  );
}

export function CloudCard() {
  const { checks } = useUpdates();
  return (
    <div data-testid="cloud-card" className="flex flex-col gap-3">
      <CloudSwitch />
      <p className="text-sm text-zinc-600">
        Cloud sends text, and the screen captures you choose, to our AI providers to be processed, not stored. Your notes stay on this
        computer either way: Quill has no cloud copy or backup of them, apart from notes you share by link.
      </p>
      <div className="grid grid-cols-2 gap-4">
        <List title="Off, these stop" items={CLOUD_STOPS} />
        <List title="Keeps working" items={CLOUD_KEEPS} />
      </div>
      <p data-testid="cloud-still-connects" className="text-xs text-zinc-500">
        {stillConnects({ updates: checks === true, analytics: analytics().hasKey })}
      </p>
    </div>
  );
}

export function CloudSheet() {
  const frame = useFrame();
  const notices = useNotices();
  const open = useCloudSheetOpen();
  const answers = useFlag('answers');
  const turnOn = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) turnOn.current?.focus();
  }, [open]);
  if (!open) return null;
  const close = () => setCloudSheetOpen(false);
  const confirm = async () => {
    close();
    try {
      await invoke('set_cloud_enabled', { enabled: true });
    } catch (e) {
      notices.show({ text: errorText(e), kind: 'error', durationMs: 8_000 });
      return;
    }
    await frame.updateSetting('cloudSheetSeen', true);
  };
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="Turn on Cloud?"
        data-testid="cloud-sheet"
        className="flex w-[480px] flex-col gap-3 rounded-xl bg-white p-5 shadow-2xl"
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            close();
          } else if (e.key === 'Tab') {
            const buttons = [...(box.current?.querySelectorAll('button') ?? [])];
            const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
            e.preventDefault();
            buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
          }
        }}
      >
        <h2 className="text-lg font-semibold">Turn on Cloud?</h2>
        <p className="text-sm">Quill then sends this to write your notes and answers:</p>
        <ul className="list-disc pl-5 text-xs text-zinc-600">
          {processedNotStored(frame.settings, answers).map((l) => (
            <li key={l}>{l}</li>
          ))}
        </ul>
        <p className="text-sm">Audio is never sent. Text is processed, not stored, and your notes stay on this computer.</p>
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} onClick={close}>
            Not now
          </button>
          <button ref={turnOn} type="button" className={PRIMARY} onClick={() => void confirm()}>
            Turn on Cloud
          </button>
        </div>
      </div>
    </div>
  );
}

function MicrophoneLine() {
  const frame = useFrame();
  const { microphone, headsetMic, dictationBuiltInMic } = frame.settings;
  const [line, setLine] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const ask = async () => {
      const name = (cmd: string) =>
        invoke<unknown>(cmd, { chosen: microphone }).then(
          (n) => (typeof n === 'string' && n ? n : null),
          () => null,
        );
      const [meetings, dictation] = await Promise.all([name('mic_in_use'), name('dictation_mic_in_use')]);
      if (live) setLine(micLine(meetings, dictation));
    };
    void ask();
    const onDevices = () => void ask();
    navigator.mediaDevices?.addEventListener?.('devicechange', onDevices);
    return () => {
      live = false;
      navigator.mediaDevices?.removeEventListener?.('devicechange', onDevices);
    };
  }, [microphone, headsetMic, dictationBuiltInMic]);
  return (
    <Section title="Microphone">
      <p data-testid="mic-line" className="text-sm">
        {line ?? ''}
      </p>
    </Section>
  );
}

const DELETE_ALL_QUESTION =
  "Delete every note, its transcript and audio, your to-dos and projects, your dictation history, knowledge base, dictionary, snippets and style? This can't be undone.";

function DeleteAll() {
  const frame = useFrame();
  const notices = useNotices();
  const meetings = useMeetings();
  const todos = useContext(TodoStateContext);
  const [asking, setAsking] = useState(false);
  const [running, setRunning] = useState(false);
  const recording = meetings.state.recording || meetings.state.busy || meetings.state.memo;

  const run = async () => {
    setAsking(false);
    setRunning(true);
    try {
      await invoke('delete_all');
      void meetings.model.refresh();
      void todos?.refresh();
      // The lists the core emptied, told through their own pushes.
      await invoke('set_snippets', { snippets: [] });
      await frame.updateSetting('snippets', []);
      await invoke('set_dictation_style', { styles: {} });
      await frame.updateSetting('dictationStyle', {});
      await invoke('set_dictionary', { words: [] });
      notices.show({ text: 'All notes, to-dos and projects, and dictation data deleted.', durationMs: 8_000 });
    } catch (e) {
      notices.show({ text: `Couldn't delete: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
    } finally {
      setRunning(false);
    }
  };
  return (
    <Section title="Delete all">
      <div>
        <button
          type="button"
          className={DANGER}
          disabled={recording || running}
          title={recording ? 'Stop the recording first' : undefined}
          onClick={() => setAsking(true)}
        >
          Delete all
        </button>
      </div>
      {asking && (
        <div role="alertdialog" aria-label="Delete all" className="flex flex-col gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm">
          <p>{DELETE_ALL_QUESTION}</p>
          <div className="flex gap-2">
            <button type="button" className={BUTTON} onClick={() => setAsking(false)}>
              Cancel
            </button>
            <button type="button" className={DANGER} onClick={() => void run()}>
              Delete all
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

export function PrivacyPage() {
  const frame = useFrame();
  const answers = useFlag('answers');
  const s = frame.settings;
  return (
    <div data-testid="settings-privacy">
      <Section title="Cloud">
        <p className="text-sm">
          {s.cloudEnabled
            ? 'Cloud enabled: text and the screen captures you choose are processed, not stored'
            : 'Cloud disabled: nothing you say or type leaves this computer'}
          .{' '}
          <button type="button" className="text-blue-700 hover:underline" onClick={() => frame.openSettings('General')}>
            Change in General
          </button>
        </p>
      </Section>
      <Section title="Analytics">
        <ToggleRow
          label="Share usage analytics"
          description={analyticsLine(analytics().hasKey)}
          on={s.shareAnalytics && analytics().hasKey}
          disabled={!analytics().hasKey}
          onChange={(on) => {
            void frame.updateSetting('shareAnalytics', on);
            analytics().setCapturing(on);
          }}
        />
      </Section>
      <Section title="Your data">
        <List title="Stays on this computer" items={staysOnComputer(s, answers)} testid="privacy-local" />
        {s.cloudEnabled ? (
          <List title="Processed, not stored (Cloud)" items={processedNotStored(s, answers)} testid="privacy-processed" />
        ) : (
          <div className="flex flex-col gap-1" data-testid="privacy-processed">
            <span className="text-xs font-semibold text-zinc-700">Processed, not stored (Cloud)</span>
            <span className="text-xs text-zinc-600">Nothing, while Cloud is disabled.</span>
          </div>
        )}
        <List title="Saved in your account or sent to run the service" items={savedOrSent(s, analytics().hasKey)} testid="privacy-account" />
        <p className="text-xs text-zinc-500">
          Everything Cloud sends, including Live Answers and screen captures, is processed, not stored. Audio is never sent. Quill has no
          cloud copy or backup of your notes. A note you share is saved on our servers so anyone with the link can read it, until you
          revoke it.
        </p>
      </Section>
      <MicrophoneLine />
      <DeleteAll />
    </div>
  );
}

export function AccountPage() {
  const frame = useFrame();
  const signedIn = frame.auth.authenticated;
  return (
    <div data-testid="settings-account">
      <Section title="Email">
        <p data-testid="account-email" className="text-sm">
          {signedIn ? (frame.auth.email ?? '') : 'Not signed in'}
        </p>
        <div>
          {signedIn ? (
            <button
              type="button"
              className={BUTTON}
              onClick={() => void frame.signOut().catch((e) => console.warn('sign out failed:', e))}
            >
              Sign out
            </button>
          ) : (
            <button type="button" className={PRIMARY} onClick={() => frame.askForSignIn('account')}>
              Sign in
            </button>
          )}
        </div>
      </Section>
      {signedIn && (
        <Section title="Delete account">
          <DeleteAccount />
        </Section>
      )}
    </div>
  );
}
