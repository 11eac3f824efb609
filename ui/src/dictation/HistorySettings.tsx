// The history block of the Dictation settings (keep, how long, apps never kept) and the voice
// language picker the settings and the first run show. Each change goes to the core first; the
// settings are written only when it took it.
import { useCallback, useEffect, useState } from 'react';

import { Choice } from '../common/Choice';
import { useNotices } from '../common/notices';
import { useFrame } from '../app/frame';
import { invoke } from '../shell';
import { BUTTON, Section, SelectRow, ToggleRow, errorText } from '../settings-dialog/controls';
import { type ExclusionEdit, type Exclusions, excludedRows, languageOptions, readExclusions, withTyped, withoutRow } from './history';

const DAYS = [7, 14, 30, 90].map((n) => ({ value: n, label: `${n} days` })).concat({ value: -1, label: 'Forever' });

export function HistoryBlock() {
  const frame = useFrame();
  const notices = useNotices();
  const s = frame.settings;
  const [typed, setTyped] = useState('');
  // The apps never kept, as the core reads the two stored lists with its own defaults.
  const [lists, setLists] = useState<Exclusions | null>(null);
  const stored = s.historyExcludedApps;
  const removedStored = s.historyExcludedAppsRemoved;
  const read = useCallback(
    async () => readExclusions(await invoke('history_excluded_apps', { excluded: stored, removed: removedStored })),
    [stored, removedStored],
  );
  useEffect(() => {
    let live = true;
    read().then(
      (l) => live && setLists(l),
      (e) => console.error('history_excluded_apps failed:', e),
    );
    return () => {
      live = false;
    };
  }, [read]);

  const change = async (keep: boolean, days: number, edit?: (l: Exclusions) => ExclusionEdit | null) => {
    let next: ExclusionEdit | null;
    try {
      const now = lists ?? (await read());
      next = edit ? edit(now) : now;
      if (!next) return;
      await invoke('set_dictation_history', { keep, days, excluded: next.excluded });
      // Shown at once; the core's reading of the written settings follows.
      setLists({ ...now, ...next });
    } catch (e) {
      console.error('set_dictation_history failed:', e);
      notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 });
      return;
    }
    await frame.updateSetting('dictationHistory', keep);
    await frame.updateSetting('historyDays', days);
    await frame.updateSetting('historyExcludedApps', next.excluded);
    await frame.updateSetting('historyExcludedAppsRemoved', next.removed);
  };

  return (
    <Section title="History" testid="history-block">
      <ToggleRow
        label="Keep dictation history"
        description="Keeps the text you dictate on this computer, for the Dictation page. Never audio. Skips the password fields and apps below that Quill can detect, and apps it cannot read. The history itself is never sent."
        on={s.dictationHistory}
        onChange={(on) => void change(on, s.historyDays)}
      />
      <SelectRow
        label="Keep for"
        value={s.historyDays}
        options={DAYS}
        disabled={!s.dictationHistory}
        onChange={(v) => void change(s.dictationHistory, Number(v))}
      />
      <div className="flex flex-col gap-1">
        <span className="text-sm font-medium">Never keep from these apps</span>
        <ul className="flex max-h-64 flex-col gap-1 overflow-y-auto pr-1" aria-label="Never keep from these apps" data-testid="excluded-apps">
          {lists &&
            excludedRows(lists).map((row) => (
              <li key={row.ids.join('\n')} data-testid="excluded-app" className="flex items-center justify-between text-sm">
                {row.name}
                <button
                  type="button"
                  className={BUTTON}
                  aria-label={`Remove ${row.name}`}
                  onClick={() => void change(s.dictationHistory, s.historyDays, (l) => withoutRow(l, row))}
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
            const name = typed;
            setTyped('');
            void change(s.dictationHistory, s.historyDays, (l) => withTyped(l, name));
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
