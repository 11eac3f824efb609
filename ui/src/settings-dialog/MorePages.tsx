// The Dictation, Live Answers and To-dos pages of the settings.
import { useEffect, useRef, useState } from 'react';

import { useFrame } from '../app/frame';
import { type LiveAnswers, cutCodePoints } from '../app/settings/schema';
import { useGate } from '../app/signin/gate';
import { displayForm } from '../common/combo';
import { useNotices } from '../common/notices';
import { everyWhileShown } from '../common/shown';
import { HistoryBlock, LanguagePicker } from '../dictation/HistorySettings';
import { invoke } from '../shell';
import { BUTTON, LINK, Section, SelectRow, ToggleRow, errorText } from './controls';
import { styleWith } from './rules';
import { usePush } from './usePush';

const STYLE_KINDS: [string, string][] = [
  ['messages', 'Personal messages'],
  ['workChat', 'Work chat'],
  ['email', 'Email'],
  ['other', 'Other apps'],
];
const STYLES = [
  { value: 'heard', label: 'As heard' },
  { value: 'formal', label: 'Formal' },
  { value: 'casual', label: 'Casual' },
  { value: 'veryCasual', label: 'Very casual' },
];

export function DictationSettings() {
  const frame = useFrame();
  const gate = useGate();
  const push = usePush();
  const s = frame.settings;
  const polish = (cloud: boolean, auto: boolean) =>
    push('set_polish_settings', { cloud, auto, selection: s.cloudPolishSelection }, { cloudPolish: cloud, autoPolish: auto });
  return (
    <div data-testid="settings-dictation">
      <Section title="Language">
        <div className="flex items-center justify-between text-sm">
          <span className="font-medium">Language</span>
          <LanguagePicker />
        </div>
      </Section>
      <HistoryBlock />
      <Section title="Dictionary">
        <ToggleRow
          label="Suggest dictionary words from my corrections"
          description="When you fix a word Quill typed, the Quill bar offers to remember it. Reads only the field you dictated into, for under a minute, never password fields, password managers, terminals or the apps above."
          on={s.learnCorrections}
          onChange={(on) => void frame.updateSetting('learnCorrections', on)}
        />
      </Section>
      <Section title="Polish">
        {!s.cloudEnabled && (
          <div className="flex items-center gap-2 text-sm text-zinc-600">
            Cloud is disabled.
            <button type="button" className={BUTTON} onClick={() => frame.requestCloud(true)}>
              Turn on Cloud
            </button>
          </div>
        )}
        <ToggleRow
          label="Cloud Polish"
          description={`${displayForm(s.voiceShortcuts.polish)} rewrites your last dictation for clarity. The text, never audio, goes to our AI providers to be processed, not stored. Off = fillers and repeats are still removed, and nothing is sent.`}
          on={s.cloudPolish}
          disabled={!s.cloudEnabled}
          onChange={(on) => {
            if (on) gate.runWhenSignedIn('cloudPolish', () => void polish(true, s.autoPolish));
            else void polish(false, s.autoPolish);
          }}
        />
        <ToggleRow
          label="Auto-polish every dictation"
          description="Replaces each dictation with the polished version as soon as it's ready."
          on={s.cloudPolish && s.autoPolish}
          disabled={!s.cloudPolish || !s.cloudEnabled}
          onChange={(on) => void polish(s.cloudPolish, on)}
        />
      </Section>
      <Section title="Style">
        <p className="text-sm text-zinc-600">Casing and punctuation for dictation, by the app you type into.</p>
        {STYLE_KINDS.map(([kind, label]) => (
          <SelectRow
            key={kind}
            label={label}
            value={s.dictationStyle[kind] ?? 'heard'}
            options={STYLES}
            onChange={(v) => {
              const styles = styleWith(s.dictationStyle, kind, String(v));
              void push('set_dictation_style', { styles }, { dictationStyle: styles });
            }}
          />
        ))}
      </Section>
    </div>
  );
}

export const INSTRUCTIONS_LIMIT = 1000;

function Instructions() {
  const frame = useFrame();
  const gate = useGate();
  const stored = frame.settings.answerInstructions;
  const [text, setText] = useState(stored);
  const latest = useRef({ text, stored, save: frame.updateSetting });
  latest.current = { text, stored, save: frame.updateSetting };
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const saveNow = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const { text: t, stored: s, save } = latest.current;
    if (t !== s) void save('answerInstructions', t);
  };
  // Saved when the page closes too.
  useEffect(() => () => saveNow(), []);
  const signedIn = frame.auth.authenticated;
  return (
    <div className="flex flex-col gap-1">
      <span className="text-sm font-medium">Answer instructions</span>
      <span className="text-xs text-zinc-500">
        How answers should read: tone, language, headings, or the programming language for code. Length and format requests are followed
        as far as the answer layout allows. Facts about you come from your documents, not from here.
      </span>
      <textarea
        rows={3}
        aria-label="Answer instructions"
        disabled={!signedIn}
        className="rounded-md border border-zinc-300 px-2 py-1.5 text-sm disabled:bg-zinc-50"
        value={text}
        onChange={(e) => {
          setText(cutCodePoints(e.target.value, INSTRUCTIONS_LIMIT));
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(saveNow, 1_000);
        }}
        onBlur={saveNow}
      />
      <span data-testid="instructions-counter" className="self-end text-xs text-zinc-500">
        {Array.from(text).length.toLocaleString('en-US')} / {INSTRUCTIONS_LIMIT.toLocaleString('en-US')}
      </span>
      {!signedIn && (
        <div className="flex items-center gap-2 text-xs text-zinc-600">
          Sign in to use answer instructions. They stay on this computer and are sent with each Live Answers question.
          <button type="button" className={LINK} onClick={() => gate.askForSignIn('liveAnswers', () => {})}>
            Sign in
          </button>
        </div>
      )}
    </div>
  );
}

export function LiveAnswersSettings() {
  const frame = useFrame();
  const s = frame.settings;
  const [docs, setDocs] = useState<number | null>(null);
  useEffect(() => {
    invoke<unknown>('kb_list').then(
      (list) =>
        setDocs(
          Array.isArray(list)
            ? list.filter((d) => typeof d === 'object' && d !== null && (d as { status?: unknown }).status !== 'archived').length
            : null,
        ),
      () => {},
    );
  }, []);
  const set = <K extends keyof LiveAnswers>(key: K, value: LiveAnswers[K]) =>
    void frame.updateSetting('liveAnswers', { ...s.liveAnswers, [key]: value });
  return (
    <div data-testid="settings-live-answers">
      <Section title="Answers">
        <SelectRow
          label="Answer length"
          help="How much each answer says."
          value={s.liveAnswers.answerLength}
          options={[
            { value: 'concise', label: 'Short' },
            { value: 'balanced', label: 'Balanced' },
            { value: 'detailed', label: 'Detailed' },
          ]}
          onChange={(v) => set('answerLength', v as LiveAnswers['answerLength'])}
        />
        <SelectRow
          label="Answers"
          help="Faster answers sooner; Better thinks longer."
          value={s.liveAnswers.aiModel}
          options={[
            { value: 'speed', label: 'Faster' },
            { value: 'quality', label: 'Better' },
          ]}
          onChange={(v) => set('aiModel', v as LiveAnswers['aiModel'])}
        />
        <SelectRow
          label="Facts not in your documents"
          help="Never invent leaves a gap like [your number] for you to fill. Best effort answers around it in general words. Also used by Ask and screen answers."
          value={s.liveAnswers.facts}
          options={[
            { value: 'never_invent', label: 'Never invent' },
            { value: 'best_effort', label: 'Best effort' },
          ]}
          onChange={(v) => set('facts', v as LiveAnswers['facts'])}
        />
        <SelectRow
          label="Answers for new recordings"
          help="Turn Answers on for every call, or choose in the call banner."
          value={s.answersAlwaysOn ? 'always' : 'ask'}
          options={[
            { value: 'ask', label: 'Ask each time' },
            { value: 'always', label: 'Always on' },
          ]}
          onChange={(v) => void frame.updateSetting('answersAlwaysOn', v === 'always')}
        />
        <SelectRow
          label="Default answer source"
          help="Knowledge + AI sends the question, matching passages and, on notes recorded with Cloud enabled, the recent transcript as text. AI only sends the question and recent transcript. Audio is never sent."
          value={s.answersSource}
          options={[
            { value: 'knowledge_ai', label: 'Knowledge + AI' },
            { value: 'ai_only', label: 'AI only' },
          ]}
          onChange={(v) => void frame.updateSetting('answersSource', v as 'knowledge_ai' | 'ai_only')}
        />
        <Instructions />
      </Section>
      <Section title="Knowledge base">
        <div className="flex items-center justify-between gap-4">
          <span className="text-xs text-zinc-500">
            Your notes, briefs and docs. Up to 5 are used per meeting: the newest, unless you pick which when you start Live Answers.
            Archive one to leave it out.
          </span>
          <button
            type="button"
            className={BUTTON}
            onClick={() => {
              frame.closeSettings();
              frame.openPage('knowledge');
            }}
          >
            {docs === null ? 'Open' : `${docs} ${docs === 1 ? 'document' : 'documents'}`}
          </button>
        </div>
        <p className="text-xs text-zinc-500">
          Past meetings recorded with Cloud enabled are searched on this computer too; only the passages that match a question are sent with
          it.
        </p>
        <p className="text-xs text-zinc-500">
          Always get consent before recording others. Laws in some places require telling other participants you're taking notes.
        </p>
      </Section>
    </div>
  );
}

type Permission = 'denied' | 'not_asked' | 'unknown' | string;

export function TodosSettings() {
  const frame = useFrame();
  const notices = useNotices();
  const on = frame.settings.todoDigest;
  const [permission, setPermission] = useState<Permission>('unknown');
  const [sending, setSending] = useState(false);
  const read = () =>
    invoke<string>('notification_status').then(
      (p) => {
        const v = typeof p === 'string' ? p : 'unknown';
        setPermission(v);
        return v;
      },
      () => {
        setPermission('unknown');
        return 'unknown';
      },
    );
  useEffect(() => {
    if (!on) return;
    void read();
    const onFocus = () => void read();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [on]);
  useEffect(() => {
    if (!on || permission !== 'not_asked') return;
    return everyWhileShown(() => void read(), 2_000);
  }, [on, permission]);

  const test = async () => {
    setSending(true);
    try {
      const due = (await invoke('send_test_digest')) === true;
      const p = await read();
      const text =
        p === 'denied'
          ? 'Notifications are off for Quill.'
          : !due
            ? 'Nothing due today'
            : p === 'not_asked'
              ? 'Allow notifications for Quill to see it.'
              : 'Test digest sent.';
      notices.show({ text, durationMs: 6_000 });
    } catch (e) {
      notices.show({ text: errorText(e), kind: 'error', durationMs: 8_000 });
    } finally {
      setSending(false);
    }
  };

  return (
    <div data-testid="settings-todos">
      <Section title="Digest">
        <ToggleRow
          label="Morning digest"
          description="A notification at 9:00 with your to-dos due that day or overdue. Nothing is sent anywhere."
          on={on}
          onChange={(next) => {
            void frame.updateSetting('todoDigest', next);
            if (next) invoke('allow_todo_digest').catch(() => {});
          }}
        />
        {on && permission === 'denied' && (
          <p data-testid="digest-denied" className="text-sm text-zinc-600">
            Notifications are off for Quill — turn them on in the desktop’s notification settings.
          </p>
        )}
        <div>
          <button type="button" className={BUTTON} disabled={sending} onClick={() => void test()}>
            Send a test digest
          </button>
        </div>
      </Section>
    </div>
  );
}
