// The set-up panel: the first run (from nothing to a first dictation) and the first meeting
// (system audio and the Cloud choice). It fills the content area; "firstRunStep" lets a first
// run resume where it was left after a restart.
import { useEffect, useRef, useState } from 'react';

import { analytics } from '../app/flags';
import type { SettingKey, Settings } from '../app/settings/schema';
import { Choice } from '../common/Choice';
import { languageOptions } from '../dictation/history';
import { displayForm } from '../common/combo';
import { sentence, useNotices } from '../common/notices';
import { appLocale } from '../common/locale';
import { type VoiceFollow, canRetry, useVoiceState, voiceLine } from '../common/voiceState';
import { GnomeShortcutsOffer } from '../common/GnomeShortcutsOffer';
import { dictateLine, useDesktopSession } from '../common/desktopSession';
import { invoke, listen } from '../shell';
import { PermissionPanel, usePermissions } from '../updates/PermissionPanel';
import { MicPicker } from './MicPicker';
import { PolishTryOut } from './PolishTryOut';
import {
  HEARD_ABOUT,
  TRY_IT_WORKED,
  type StepId,
  type WizardMode,
  backIndex,
  buildSteps,
  buttons,
  permissionRewind,
  startIndex,
  startLanguage,
  tryItAsk,
  tryItWorked,
} from './steps';

export interface FirstRunProps {
  mode: WizardMode;
  signedIn: boolean;
  settings: Settings;
  updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void>;
  recording: boolean;
  askForSignIn(reason: string): void;
  setCloud(on: boolean): Promise<void>;
  onDone(): void;
  startTour(after: () => void): void;
}

const TITLES: Record<StepId, string> = {
  welcome: 'Talk instead of type',
  signIn: 'Create your account',
  microphone: 'Allow the microphone',
  accessibility: 'Allow Accessibility',
  language: 'Which language do you speak?',
  tryIt: 'Try it',
  polishIt: 'Polish anything you type',
  heardAbout: 'How did you hear about Quill?',
  tour: 'Take a quick tour',
  systemAudio: 'Allow system audio',
  cleanup: 'Use Cloud?',
};

export function VoiceStatusLine({ voice }: { voice: VoiceFollow }) {
  const line = voiceLine(voice);
  if (!line) return null;
  return (
    <p data-testid="voice-status" className="flex items-center gap-2 text-sm text-zinc-600">
      {line}
      {canRetry(voice) && (
        <button type="button" className="rounded border px-2 py-0.5 text-xs" onClick={voice.retry}>
          Retry
        </button>
      )}
    </p>
  );
}

type TryIt = { kind: 'waiting' } | { kind: 'worked' } | { kind: 'silent'; message: string };

export function FirstRun(props: FirstRunProps) {
  const { mode, settings, updateSetting } = props;
  const notices = useNotices();
  const [steps] = useState<StepId[]>(() =>
    buildSteps(mode, {
      signedIn: props.signedIn,
      language: appLocale(),
      heardAboutAnswered: settings.heardAboutAnswered,
      shareAnalytics: settings.shareAnalytics,
      analyticsHasKey: analytics().hasKey,
    }),
  );
  const [index, setIndex] = useState(() => startIndex(mode, steps, settings.firstRunStep));
  // A guide resumed past its language step keeps the language set there, English too.
  const [language, setLanguage] = useState(() =>
    steps.indexOf('language') >= index
      ? startLanguage(settings.voiceLanguage, appLocale(), languageOptions().map((o) => o.value))
      : settings.voiceLanguage,
  );
  const [cloud, setCloudChoice] = useState(settings.cloudEnabled);
  const [tryIt, setTryIt] = useState<TryIt>({ kind: 'waiting' });
  const [polished, setPolished] = useState(false);
  const [cloudError, setCloudError] = useState<string | null>(null);
  const permissions = usePermissions(settings.microphone, mode === 'first-meeting');
  const voice = useVoiceState();
  const session = useDesktopSession();
  const step = steps[index];
  const isLast = index === steps.length - 1;

  // Resumed past the first step: back to the first permission step that isn't granted.
  const rewind = useRef(index > 0 && mode === 'first-run');
  const { run } = permissions;
  useEffect(() => {
    if (rewind.current) void run();
  }, [run]);
  const results = permissions.results;
  useEffect(() => {
    if (!rewind.current || results.overall === 'running' || results.overall === 'idle') return;
    rewind.current = false;
    setIndex((at) => permissionRewind(steps, at, results));
  }, [results, steps]);

  // The try-out box tells the core it is open, so a dictation lands in it.
  useEffect(() => {
    if (step !== 'tryIt') return;
    invoke('set_try_it', { open: true }).catch(() => {});
    const stop = listen<string>('dictation-no-sound', (e) =>
      setTryIt((t) => (t.kind === 'worked' ? t : { kind: 'silent', message: String(e.payload ?? '') })),
    );
    return () => {
      invoke('set_try_it', { open: false }).catch(() => {});
      void stop.then((f) => f());
    };
  }, [step]);

  // The language picked here is set when its step is left, so the try-out after it dictates in
  // that language (its voice model sets itself up meanwhile, as the status under the try-out
  // shows), and again at the end unless it already was.
  const applied = useRef<string | null>(null);
  const applyLanguage = async () => {
    if (applied.current === language) return;
    try {
      await invoke('set_voice_language', { lang: language });
      await updateSetting('voiceLanguage', language);
      applied.current = language;
    } catch (e) {
      notices.show({ text: `Couldn't change the language: ${sentence(e)}`, kind: 'error', durationMs: 8_000 });
    }
  };

  const finish = async () => {
    if (mode === 'first-run') {
      await applyLanguage();
      await updateSetting('meetingSetupDone', settings.meetingSetupDone);
      await updateSetting('voiceOnboardingCompleted', true);
      props.onDone();
      return;
    }
    try {
      await props.setCloud(cloud);
    } catch (e) {
      setCloudError(sentence(e));
      return;
    }
    if (cloud) await updateSetting('cloudSheetSeen', true);
    await updateSetting('meetingSetupDone', true);
    props.onDone();
  };

  const next = () => {
    if (isLast) {
      void finish();
      return;
    }
    if (mode === 'first-run')
      updateSetting('firstRunStep', step).catch((e) => console.warn('storing the wizard step failed:', e));
    if (step === 'language') void applyLanguage();
    setIndex(index + 1);
  };

  // A sign-in that completes on its step moves on by itself.
  const wasSignedIn = useRef(props.signedIn);
  useEffect(() => {
    if (props.signedIn && !wasSignedIn.current && step === 'signIn') next();
    wasSignedIn.current = props.signedIn;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.signedIn]);

  const b = buttons(mode, step, isLast, { tryItWorked: tryIt.kind === 'worked', polishWorked: polished });
  const main = () => {
    if (step === 'signIn') props.askForSignIn('firstRun');
    else if (step === 'tour') props.startTour(next);
    else next();
  };
  const dictateKeys = displayForm(settings.voiceShortcuts.dictate ?? '');
  const ask = tryItAsk(dictateKeys, language, appLocale());

  let body: React.ReactNode = null;
  switch (step) {
    case 'welcome':
      body = (
        <>
          <p data-testid="dictate-line">{dictateLine(session, dictateKeys)}</p>
          <GnomeShortcutsOffer session={session} setGnomeShortcuts={session.setGnomeShortcuts} />
        </>
      );
      break;
    case 'signIn':
      body = (
        <p>
          Dictation, meeting notes and quick voice notes need an account: Quill checks with it which features are on for you, and it
          holds the notes you share by link. Your recordings, notes and dictations stay on this computer, not in the account.
        </p>
      );
      break;
    case 'microphone':
      body = <PermissionPanel permissions={permissions} recording={props.recording} only="microphone" />;
      break;
    case 'accessibility':
      body = (
        <>
          <p>So your words appear where you're typing.</p>
          <PermissionPanel permissions={permissions} recording={props.recording} only="accessibility" />
        </>
      );
      break;
    case 'language':
      body = (
        <>
          <Choice
            label="Language"
            testid="language-picker"
            value={language}
            options={languageOptions()}
            onChange={(v) => setLanguage(String(v))}
          />
          <p className="text-sm text-zinc-500">You can change this any time in Settings › Dictation.</p>
        </>
      );
      break;
    case 'tryIt':
      body = (
        <>
          <p data-testid="try-it-ask">{ask.lead}</p>
          {ask.sentence && <p className="font-medium">“{ask.sentence}”</p>}
          <textarea
            aria-label="Try it"
            rows={3}
            autoFocus
            placeholder="Your words appear here"
            className="rounded-md border border-zinc-300 p-2"
            onPaste={(e) => {
              if (tryItWorked(e.clipboardData.getData('text'))) setTryIt({ kind: 'worked' });
            }}
          />
          {tryIt.kind === 'worked' && <p className="text-green-700">{TRY_IT_WORKED}</p>}
          {tryIt.kind === 'silent' && (
            <div data-testid="try-it-silent" className="flex flex-col gap-2">
              <p>{tryIt.message}</p>
              <p>Pick the mic you're talking into:</p>
              <MicPicker chosen={settings.microphone} onChange={(name) => void updateSetting('microphone', name)} />
              <PermissionPanel permissions={permissions} recording={props.recording} only="microphone" />
            </div>
          )}
          <VoiceStatusLine voice={voice} />
        </>
      );
      break;
    case 'polishIt':
      body = (
        <PolishTryOut
          surface="first_run"
          signedIn={props.signedIn}
          settings={settings}
          updateSetting={updateSetting}
          permissions={permissions}
          recording={props.recording}
          askForSignIn={props.askForSignIn}
          worked={polished}
          onWorked={() => setPolished(true)}
        />
      );
      break;
    case 'heardAbout':
      body = (
        <div className="flex flex-wrap gap-2">
          {HEARD_ABOUT.map(([value, label]) => (
            <button
              key={value}
              type="button"
              className="rounded-full border border-zinc-300 px-3 py-1 text-sm hover:bg-zinc-100"
              onClick={() => {
                analytics().capture('heard_about_us', { source: value });
                void updateSetting('heardAboutAnswered', true);
                next();
              }}
            >
              {label}
            </button>
          ))}
        </div>
      );
      break;
    case 'tour':
      body = <p>See where your meetings, to-dos, dictation and settings live. It takes a minute.</p>;
      break;
    case 'systemAudio':
      body = (
        <>
          <p>So your notes include the other people on the call.</p>
          <PermissionPanel permissions={permissions} recording={props.recording} only="systemAudio" />
        </>
      );
      break;
    case 'cleanup':
      body = (
        <>
          <p>
            Cloud sends text to our AI providers to be processed, not stored. Your notes stay on this computer either
            way. You can switch it any time in Settings › General.
          </p>
          <div className="grid grid-cols-2 gap-3" role="radiogroup" aria-label="Cloud">
            {[
              [true, 'Cloud enabled', "Quill sends text, never audio: the transcript to write your summary and to-dos, your questions to Ask and Live Answers, and the dictations you Polish. It's processed, not stored."],
              [false, 'Cloud disabled', 'Nothing you say or type leaves this computer. You get the transcript as heard, with no summary, to-dos, Ask or Live Answers.'],
            ].map(([on, title, text]) => (
              <button
                key={String(on)}
                type="button"
                role="radio"
                aria-checked={cloud === on}
                className={`rounded-lg border p-3 text-left text-sm ${cloud === on ? 'border-zinc-900 bg-white' : 'border-zinc-200'}`}
                onClick={() => setCloudChoice(on as boolean)}
              >
                <div className="font-medium">{title as string}</div>
                <div className="mt-1 text-zinc-600">{text as string}</div>
              </button>
            ))}
          </div>
          {cloudError && <p className="text-sm text-red-700">{cloudError}</p>}
          <VoiceStatusLine voice={voice} />
        </>
      );
      break;
  }

  return (
    <section
      data-testid="first-run"
      data-mode={mode}
      data-step={step}
      className="mx-auto flex w-full max-w-xl flex-col gap-4 px-8 py-10"
    >
      <div className="text-xs text-zinc-500">
        {index + 1} of {steps.length}
      </div>
      <h1 className="text-xl font-semibold">{TITLES[step]}</h1>
      <div className="flex flex-col gap-3">{body}</div>
      <div className="flex items-center gap-2">
        {index > 0 && (
          <button
            type="button"
            className="rounded-md px-3 py-1.5 text-sm hover:bg-zinc-100"
            onClick={() => setIndex(backIndex(steps, index, props.signedIn))}
          >
            Back
          </button>
        )}
        <div className="flex-1" />
        {b.skip && (
          <button type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-zinc-100" onClick={next}>
            Skip
          </button>
        )}
        {b.later && (
          <button type="button" className="rounded-md px-3 py-1.5 text-sm hover:bg-zinc-100" onClick={next}>
            Later
          </button>
        )}
        {b.main && (
          <button type="button" className="rounded-md bg-zinc-900 px-4 py-1.5 text-sm text-white" onClick={main}>
            {b.main}
          </button>
        )}
      </div>
    </section>
  );
}
