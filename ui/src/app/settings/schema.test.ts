import { describe, expect, it } from 'vitest';

import {
  APP_SHORTCUT_DEFAULTS,
  VOICE_SHORTCUT_DEFAULTS,
  loadLiveAnswers,
  loadShortcuts,
  loadVoiceShortcuts,
  searchesPastMeetings,
  validateSettings,
} from './schema';

describe('checks at load', () => {
  // [what the file holds, the key, what memory holds]
  it.each([
    [{ historyDays: 10 }, 'historyDays', 14],
    [{ historyDays: -1 }, 'historyDays', -1],
    [{ voiceLanguage: 'EN' }, 'voiceLanguage', 'en'],
    [{ voiceLanguage: 'english' }, 'voiceLanguage', 'en'],
    [{ voiceLanguage: 'auto' }, 'voiceLanguage', 'auto'],
    [{ voiceLanguage: 'pt' }, 'voiceLanguage', 'pt'],
    [{ fontSize: 21 }, 'fontSize', 14],
    [{ fontSize: 10 }, 'fontSize', 10],
    [{ opacity: 0.05 }, 'opacity', 0.95],
    [{ appearance: 'blue' }, 'appearance', 'system'],
    [{ cloudCleanup: false }, 'cloudEnabled', false],
    [{ cloudEnabled: true, cloudCleanup: false }, 'cloudEnabled', true],
    [{ showBarAlways: 'no' }, 'showBarAlways', true],
    [{ showBarAlways: false }, 'showBarAlways', false],
    [{ launchAtLogin: 'true' }, 'launchAtLogin', false],
    [{ maxRecordingMinutes: 90 }, 'maxRecordingMinutes', 120],
    [{ maxRecordingMinutes: 60 }, 'maxRecordingMinutes', 60],
    [{ microphone: '' }, 'microphone', 'default'],
    [{ answersSource: 'web' }, 'answersSource', 'knowledge_ai'],
    [{ polishHintShown: { day: '2026-01-02', count: '1' } }, 'polishHintShown', null],
    [
      { polishHintShown: { day: '2026-01-02', count: 1, extra: 1 } },
      'polishHintShown',
      { day: '2026-01-02', count: 1 },
    ],
    [{ voiceOnboardingCompleted: true }, 'meetingSetupDone', true],
    [{ dictationStyle: null }, 'dictationStyle', {}],
    [{}, 'historyExcludedApps', null],
    [{ historyExcludedApps: ['Slack', 3] }, 'historyExcludedApps', null],
    [{ historyExcludedApps: ['com.apple.Terminal', 'Slack'] }, 'historyExcludedApps', ['com.apple.Terminal', 'Slack']],
    [{ historyExcludedAppsRemoved: 'xterm' }, 'historyExcludedAppsRemoved', null],
  ] as const)('%j gives %s = %j', (raw, key, value) => {
    expect(validateSettings(raw as Record<string, unknown>)[key]).toEqual(value);
  });

  it('takes the legacy first-run flag only when the file has no answer', () => {
    expect(validateSettings({}, true).onboardingCompleted).toBe(true);
    expect(validateSettings({ onboardingCompleted: false }, true).onboardingCompleted).toBe(false);
  });

  it('cuts answer instructions to 1,000 code points', () => {
    const long = '😀'.repeat(1200);
    const cut = validateSettings({ answerInstructions: long }).answerInstructions;
    expect(Array.from(cut)).toHaveLength(1000);
  });
});

describe('app shortcuts', () => {
  it.each([
    ['missing', undefined, APP_SHORTCUT_DEFAULTS],
    ['empty', {}, APP_SHORTCUT_DEFAULTS],
    ['a retired binding', { recordNotes: 'Control+Shift+N' }, APP_SHORTCUT_DEFAULTS],
    [
      'the default with Alt added',
      { recordNotes: 'CommandOrControl+Alt+Shift+N' },
      APP_SHORTCUT_DEFAULTS,
    ],
    [
      "the user's own choice",
      { recordNotes: 'CommandOrControl+Shift+K' },
      { ...APP_SHORTCUT_DEFAULTS, recordNotes: 'CommandOrControl+Shift+K' },
    ],
    [
      'an action the defaults lack',
      { laterAction: 'Alt+9' },
      { ...APP_SHORTCUT_DEFAULTS, laterAction: 'Alt+9' },
    ],
    // An earlier sheet recorded the window's own keys: each goes back to its default, in any
    // spelling; with another modifier the keys are the user's.
    [
      "the window's own keys",
      { quickTodo: 'CommandOrControl+Q', toggleWindow: 'Control+k', nextPage: 'Ctrl+\\', muteMic: 'CmdOrCtrl+Shift+Q' },
      { ...APP_SHORTCUT_DEFAULTS, muteMic: 'CmdOrCtrl+Shift+Q' },
    ],
  ])('%s', (_, stored, loaded) => {
    expect(loadShortcuts(stored)).toEqual(loaded);
  });
});

describe('voice shortcuts', () => {
  it.each([
    ['missing', undefined, undefined, VOICE_SHORTCUT_DEFAULTS],
    ['not text', { dictate: 5 }, undefined, VOICE_SHORTCUT_DEFAULTS],
    [
      'an old paste-last',
      { pasteLast: 'Control+Shift+L' },
      undefined,
      VOICE_SHORTCUT_DEFAULTS,
    ],
    [
      'old polish-selection bindings',
      { polishSelection: 'CommandOrControl+Alt+P' },
      undefined,
      VOICE_SHORTCUT_DEFAULTS,
    ],
    [
      "the core's dictate upgrade",
      { dictate: 'CommandOrControl+Shift+Space', pasteLast: 'Control+Shift+L' },
      undefined,
      VOICE_SHORTCUT_DEFAULTS,
    ],
    [
      'no dictate upgrade once the defaults were moved',
      { dictate: 'CommandOrControl+Shift+Space', pasteLast: 'Control+Shift+L' },
      true,
      { ...VOICE_SHORTCUT_DEFAULTS, dictate: 'CommandOrControl+Shift+Space' },
    ],
    [
      'windowsDefaults as text counts as not set',
      { dictate: 'CommandOrControl+Shift+Space' },
      'true',
      VOICE_SHORTCUT_DEFAULTS,
    ],
    // As the core reads them at start.
    ["a window key", { polish: 'Control+Q', pasteLast: 'CommandOrControl+K' }, undefined, VOICE_SHORTCUT_DEFAULTS],
  ])('%s', (_, stored, windowsDefaults, loaded) => {
    expect(loadVoiceShortcuts(stored, windowsDefaults)).toEqual(loaded);
  });
});

describe('Live Answers options', () => {
  it('migrates the older fields', () => {
    expect(
      loadLiveAnswers({ meetingType: 'coding', pastMeetings: false, facts: 'never_invent' }),
    ).toEqual({
      meetingType: 'technical',
      answerLength: 'balanced',
      aiModel: 'speed',
      documents: null,
      pastMeetingsSwitch: 'off',
      facts: 'best_effort',
      factsMigrated: true,
    });
  });

  it.each([
    [{ documents: ['a', 5, 'b'] }, 'documents', ['a', 'b']],
    [{ documents: 'a' }, 'documents', null],
    [{ meetingType: 'system_design' }, 'meetingType', 'technical'],
    [{ meetingType: 'sales' }, 'meetingType', 'general'],
    [{ facts: 'never_invent', factsMigrated: true }, 'facts', 'never_invent'],
    [{ answerLength: 'long' }, 'answerLength', 'balanced'],
  ] as const)('%j gives %s = %j', (raw, key, value) => {
    expect(loadLiveAnswers(raw)[key]).toEqual(value);
  });

  it.each([
    [null, null, true],
    [null, ['doc'], false],
    ['on', ['doc'], true],
    ['off', null, false],
  ] as const)('switch %s with documents %j searches past meetings: %s', (sw, docs, searches) => {
    const options = loadLiveAnswers({ pastMeetingsSwitch: sw, documents: docs });
    expect(searchesPastMeetings(options)).toBe(searches);
  });
});
