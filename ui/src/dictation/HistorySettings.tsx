// The history block of the Dictation settings (keep, how long, apps never kept) and the voice
// language picker the settings and the first run show. Each change goes to the core first; the
// settings are written only when it took it.
import { useState } from 'react';

import { Choice } from '../common/Choice';
import { useNotices } from '../common/notices';
import { useFrame } from '../app/frame';
import { invoke } from '../shell';
import { BUTTON, Section, SelectRow, ToggleRow, errorText } from '../settings-dialog/controls';
import { appLabel, languageOptions, withExcluded } from './history';

const DAYS = [7, 14, 30, 90].map((n) => ({ value: n, label: `${n} days` })).concat({ value: -1, label: 'Forever' });

export function HistoryBlock() {
  const frame = useFrame();
  const notices = useNotices();
  const s = frame.settings;
  const excluded = s.historyExcludedApps.filter((a): a is string => typeof a === 'string');
  const [typed, setTyped] = useState('');

  const change = async (keep: boolean, days: number, list: string[]) => {
    try {
      await invoke('set_dictation_history', { keep, days, excluded: list });
    } catch (e) {
      console.error('set_dictation_history failed:', e);
      notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 });
      return;
    }
    await frame.updateSetting('dictationHistory', keep);
    await frame.updateSetting('historyDays', days);
    await frame.updateSetting('historyExcludedApps', list);
  };

  return (
    <Section title="History" testid="history-block">
      <ToggleRow
        label="Keep dictation history"
        description="Keeps the text you dictate on this computer, for Home › Dictation. Never audio. Skips the password fields and apps below that Quill can detect, and apps it cannot read. The history itself is never sent."
        on={s.dictationHistory}
        onChange={(on) => void change(on, s.historyDays, excluded)}
      />
      <SelectRow
        label="Keep for"
        value={s.historyDays}
        options={DAYS}
        disabled={!s.dictationHistory}
        onChange={(v) => void change(s.dictationHistory, Number(v), excluded)}
      />
      <div className="flex flex-col gap-1">
        <span className="text-sm font-medium">Never keep from these apps</span>
        <ul className="flex flex-col gap-1">
          {excluded.map((app) => (
            <li key={app} data-testid="excluded-app" className="flex items-center justify-between text-sm">
              {appLabel(app)}
              <button
                type="button"
                className={BUTTON}
                onClick={() => void change(s.dictationHistory, s.historyDays, excluded.filter((a) => a !== app))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            const next = withExcluded(excluded, typed);
            setTyped('');
            if (next !== excluded) void change(s.dictationHistory, s.historyDays, next);
          }}
        >
          <input
            className="min-w-0 flex-1 rounded-md border border-zinc-300 px-2 py-1.5 text-sm"
            placeholder="App name, e.g. Slack"
            aria-label="App name"
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
          />
          <button type="submit" className={BUTTON} disabled={!typed.trim()}>
            Add
          </button>
        </form>
      </div>
    </Section>
  );
}

// The voice language: sent to the core, then stored; a refusal keeps the old choice.
export function LanguagePicker() {
  const frame = useFrame();
  const notices = useNotices();
  const choose = async (lang: string) => {
    try {
      await invoke('set_voice_language', { lang });
    } catch (e) {
      notices.show({ text: `Couldn't change the language: ${errorText(e)}`, kind: 'error', durationMs: 8_000 });
      return;
    }
    await frame.updateSetting('voiceLanguage', lang);
  };
  return (
    <Choice
      label="Language"
      testid="voice-language"
      value={frame.settings.voiceLanguage}
      options={languageOptions()}
      onChange={(v) => void choose(String(v))}
    />
  );
}
