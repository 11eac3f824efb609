// "settings.json": every key with its default and the check it passes when the file is read.
// The check never writes the file: a bad value stays there until that setting is next changed.
import { windowKeyFor } from '../windowKeys';

export const APP_SHORTCUT_DEFAULTS: Record<string, string> = {
  toggleWindow: 'CommandOrControl+Shift+X',
  captureScreen: 'CommandOrControl+Shift+U',
  toggleClickThrough: 'CommandOrControl+Shift+T',
  muteMic: 'CommandOrControl+Shift+M',
  prevPage: 'CommandOrControl+Shift+[',
  nextPage: 'CommandOrControl+Shift+]',
  moveUp: 'CommandOrControl+Shift+ArrowUp',
  moveDown: 'CommandOrControl+Shift+ArrowDown',
  moveLeft: 'CommandOrControl+Shift+ArrowLeft',
  moveRight: 'CommandOrControl+Shift+ArrowRight',
  regenerateAnswer: 'CommandOrControl+Shift+R',
  pinAnswer: 'CommandOrControl+Shift+P',
  recordNotes: 'CommandOrControl+Shift+N',
  quickNote: 'CommandOrControl+Shift+J',
  quickTodo: 'CommandOrControl+Shift+Y',
};

export interface VoiceShortcuts {
  dictate: string;
  pasteLast: string;
  polish: string;
  polishSelection: string;
}

export const VOICE_SHORTCUT_DEFAULTS: VoiceShortcuts = {
  dictate: 'Control+Shift+Space',
  pasteLast: 'CommandOrControl+Shift+L',
  polish: 'Alt+1',
  polishSelection: 'CommandOrControl+Alt+H',
};

export interface LiveAnswers {
  meetingType: 'general' | 'behavioural' | 'technical';
  answerLength: 'concise' | 'balanced' | 'detailed';
  aiModel: 'speed' | 'quality';
  documents: string[] | null;
  pastMeetingsSwitch: 'on' | 'off' | null;
  facts: 'never_invent' | 'best_effort';
  factsMigrated: true;
}

export const LIVE_ANSWERS_DEFAULTS: LiveAnswers = {
  meetingType: 'general',
  answerLength: 'balanced',
  aiModel: 'speed',
  documents: null,
  pastMeetingsSwitch: null,
  facts: 'best_effort',
  factsMigrated: true,
};

export interface Settings {
  shortcuts: Record<string, string>;
  fontSize: number;
  opacity: number;
  appearance: 'system' | 'light' | 'dark';
  autoDetectCalls: boolean;
  hideTrayIcon: boolean;
  onboardingCompleted: boolean;
  cloudEnabled: boolean;
  cloudSheetSeen: boolean;
  voiceLanguage: string;
  keepAudio: boolean;
  shareFooter: boolean;
  shareName: string;
  voiceShortcuts: VoiceShortcuts;
  voiceOnboardingCompleted: boolean;
  meetingSetupDone: boolean;
  firstRunStep: string | null;
  todoDigest: boolean;
  aiAppsEnabled: boolean;
  snippets: unknown[];
  cloudPolish: boolean;
  autoPolish: boolean;
  cloudPolishSelection: boolean;
  dictationStyle: Record<string, string>;
  dictationHistory: boolean;
  historyDays: number;
  // The apps never kept in the history as the page last wrote them, and the default apps the
  // user took off the list; null when not stored. The core merges them with its defaults
  // (history_excluded_apps), which an older file's short list also reads back with.
  historyExcludedApps: string[] | null;
  historyExcludedAppsRemoved: string[] | null;
  learnCorrections: boolean;
  historyNoticePending: boolean;
  dictationSounds: boolean;
  muteMediaWhileDictating: boolean;
  headsetMic: boolean;
  dictationBuiltInMic: boolean;
  microphone: string;
  hideFromCapture: boolean;
  showBarAlways: boolean;
  launchAtLogin: boolean;
  showInDock: boolean;
  stopNotesOnCallEnd: boolean;
  openNotepadOnRecord: boolean;
  splitScreenOnJoin: boolean;
  splitHintDismissed: boolean;
  maxRecordingMinutes: number;
  callBannerMutedApps: unknown[];
  callBannerSnoozedOn: string | null;
  answersSource: 'knowledge_ai' | 'ai_only';
  answersAlwaysOn: boolean;
  liveAnswers: LiveAnswers;
  answerInstructions: string;
  lastSeenVersion: string | null;
  sidebarCollapsed: boolean;
  shareAnalytics: boolean;
  heardAboutAnswered: boolean;
  polishSelectionUsed: boolean;
  polishTipDismissed: boolean;
  polishHintSince: number | null;
  polishHintShown: { day: string; count: number } | null;
  checklistDismissed: boolean;
  checklistFinished: boolean;
}

export type SettingKey = keyof Settings;

// Keys of older versions, deleted at load.
export const RETIRED_KEYS = [
  'agentGroqKey',
  'agentEnabled',
  'pauseOnHover',
  'dockSide',
  'dockMode',
  'stealthGrandfathered',
];

type Raw = Record<string, unknown>;

const isObject = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v);
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
const trueUnlessFalse = (v: unknown) => v !== false;
const onlyTrue = (v: unknown) => v === true;
const numberIn = (v: unknown, lo: number, hi: number, fallback: number) =>
  typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi ? v : fallback;
const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);
const arrayOr = (v: unknown, fallback: unknown[]) => (Array.isArray(v) ? v : fallback);
// A list of texts as the core reads one: anything else counts as not stored.
const textsOrNull = (v: unknown): string[] | null =>
  Array.isArray(v) && v.every((e) => typeof e === 'string') ? [...v] : null;

// Cut to `n` code points (a character outside the basic plane counts as one).
export function cutCodePoints(text: string, n: number): string {
  const points = Array.from(text);
  return points.length <= n ? text : points.slice(0, n).join('');
}

const RETIRED_BINDINGS = new Set([
  'Control+Shift+N',
  'Control+Shift+J',
  'Control+Shift+Space',
  'Control+Shift+L',
]);

// A binding of a known action goes back to that action's default when it is a retired one, the
// default written with "CommandOrControl+Alt+Shift+" for "CommandOrControl+Shift+", or one of the
// window's own keys (an earlier sheet recorded Ctrl+Q): a global grab of that would take it from
// the window and every other program.
function upgraded(binding: string, fallback: string): string {
  if (RETIRED_BINDINGS.has(binding) || windowKeyFor(binding)) return fallback;
  const prefix = 'CommandOrControl+Shift+';
  if (fallback.startsWith(prefix) && binding === `CommandOrControl+Alt+Shift+${fallback.slice(prefix.length)}`)
    return fallback;
  return binding;
}

export function loadShortcuts(stored: unknown): Record<string, string> {
  if (!isObject(stored) || Object.keys(stored).length === 0) return { ...APP_SHORTCUT_DEFAULTS };
  const out: Record<string, string> = { ...APP_SHORTCUT_DEFAULTS };
  for (const [action, binding] of Object.entries(stored)) out[action] = binding as string;
  for (const [action, fallback] of Object.entries(APP_SHORTCUT_DEFAULTS))
    if (typeof out[action] === 'string') out[action] = upgraded(out[action], fallback);
  return out;
}

// `windowsDefaults` true means the stored shortcuts were already moved to the current defaults:
// the core then registers a stored dictate binding as it stands, and so does the interface.
export function loadVoiceShortcuts(stored: unknown, windowsDefaults: unknown): VoiceShortcuts {
  const raw = isObject(stored) ? stored : {};
  const out = { ...VOICE_SHORTCUT_DEFAULTS };
  for (const action of Object.keys(out) as (keyof VoiceShortcuts)[]) {
    const v = raw[action];
    if (typeof v === 'string') out[action] = v;
  }
  if (out.polishSelection === 'CommandOrControl+Alt+P' || out.polishSelection === 'Control+Alt+H')
    out.polishSelection = VOICE_SHORTCUT_DEFAULTS.polishSelection;
  for (const action of Object.keys(out) as (keyof VoiceShortcuts)[])
    out[action] = upgraded(out[action], VOICE_SHORTCUT_DEFAULTS[action]);
  // The core's own upgrade at start: the binding shown is the binding it registers.
  if (out.dictate === 'CommandOrControl+Shift+Space' && windowsDefaults !== true)
    out.dictate = 'Control+Shift+Space';
  return out;
}

const oneOf = <T extends string>(v: unknown, accepted: readonly T[], fallback: T): T =>
  accepted.includes(v as T) ? (v as T) : fallback;

export function loadLiveAnswers(stored: unknown): LiveAnswers {
  const raw = isObject(stored) ? stored : {};
  const type = raw.meetingType === 'coding' || raw.meetingType === 'system_design' ? 'technical' : raw.meetingType;
  const pastSwitch =
    raw.pastMeetingsSwitch === 'on' || raw.pastMeetingsSwitch === 'off'
      ? raw.pastMeetingsSwitch
      : raw.pastMeetings === false
        ? 'off'
        : null;
  return {
    meetingType: oneOf(type, ['general', 'behavioural', 'technical'] as const, 'general'),
    answerLength: oneOf(raw.answerLength, ['concise', 'balanced', 'detailed'] as const, 'balanced'),
    aiModel: oneOf(raw.aiModel, ['speed', 'quality'] as const, 'speed'),
    documents: Array.isArray(raw.documents)
      ? raw.documents.filter((d): d is string => typeof d === 'string')
      : null,
    pastMeetingsSwitch: pastSwitch,
    facts:
      raw.factsMigrated === true
        ? oneOf(raw.facts, ['never_invent', 'best_effort'] as const, 'best_effort')
        : 'best_effort',
    factsMigrated: true,
  };
}

// Whether past meetings are searched: derived, never stored.
export function searchesPastMeetings(options: LiveAnswers): boolean {
  if (options.pastMeetingsSwitch === null) return (options.documents ?? []).length === 0;
  return options.pastMeetingsSwitch === 'on';
}

export function defaultSettings(legacyOnboarded = false): Settings {
  return validateSettings({}, legacyOnboarded);
}

// The record in memory: complete and valid whatever the file holds.
export function validateSettings(raw: Raw, legacyOnboarded = false): Settings {
  const voiceOnboarded = bool(raw.voiceOnboardingCompleted, false);
  const historyDays = [7, 14, 30, 90, -1].includes(raw.historyDays as number)
    ? (raw.historyDays as number)
    : 14;
  const polishHintShown =
    isObject(raw.polishHintShown) &&
    typeof raw.polishHintShown.day === 'string' &&
    typeof raw.polishHintShown.count === 'number'
      ? { day: raw.polishHintShown.day, count: raw.polishHintShown.count }
      : null;
  const lang = raw.voiceLanguage;
  return {
    shortcuts: loadShortcuts(raw.shortcuts),
    fontSize: numberIn(raw.fontSize, 10, 20, 14),
    opacity: numberIn(raw.opacity, 0.1, 1, 0.95),
    appearance: raw.appearance === 'light' || raw.appearance === 'dark' ? raw.appearance : 'system',
    autoDetectCalls: bool(raw.autoDetectCalls, true),
    hideTrayIcon: bool(raw.hideTrayIcon, false),
    onboardingCompleted: bool(raw.onboardingCompleted, legacyOnboarded),
    cloudEnabled: bool(raw.cloudEnabled, bool(raw.cloudCleanup, true)),
    cloudSheetSeen: onlyTrue(raw.cloudSheetSeen),
    voiceLanguage: typeof lang === 'string' && /^(auto|[a-z]{2,3})$/.test(lang) ? lang : 'en',
    keepAudio: bool(raw.keepAudio, false),
    shareFooter: trueUnlessFalse(raw.shareFooter),
    shareName: typeof raw.shareName === 'string' ? raw.shareName : '',
    voiceShortcuts: loadVoiceShortcuts(raw.voiceShortcuts, raw.windowsDefaults),
    voiceOnboardingCompleted: voiceOnboarded,
    meetingSetupDone: bool(raw.meetingSetupDone, raw.voiceOnboardingCompleted === true),
    firstRunStep: textOrNull(raw.firstRunStep),
    todoDigest: onlyTrue(raw.todoDigest),
    aiAppsEnabled: onlyTrue(raw.aiAppsEnabled),
    snippets: arrayOr(raw.snippets, []),
    cloudPolish: onlyTrue(raw.cloudPolish),
    autoPolish: onlyTrue(raw.autoPolish),
    cloudPolishSelection: trueUnlessFalse(raw.cloudPolishSelection),
    dictationStyle:
      raw.dictationStyle === null || raw.dictationStyle === undefined
        ? {}
        : (raw.dictationStyle as Record<string, string>),
    dictationHistory: trueUnlessFalse(raw.dictationHistory),
    historyDays,
    historyExcludedApps: textsOrNull(raw.historyExcludedApps),
    historyExcludedAppsRemoved: textsOrNull(raw.historyExcludedAppsRemoved),
    learnCorrections: trueUnlessFalse(raw.learnCorrections),
    historyNoticePending: onlyTrue(raw.historyNoticePending),
    dictationSounds: onlyTrue(raw.dictationSounds),
    muteMediaWhileDictating: onlyTrue(raw.muteMediaWhileDictating),
    headsetMic: onlyTrue(raw.headsetMic),
    dictationBuiltInMic: onlyTrue(raw.dictationBuiltInMic),
    microphone: typeof raw.microphone === 'string' && raw.microphone !== '' ? raw.microphone : 'default',
    hideFromCapture: trueUnlessFalse(raw.hideFromCapture),
    showBarAlways: trueUnlessFalse(raw.showBarAlways),
    launchAtLogin: onlyTrue(raw.launchAtLogin),
    showInDock: trueUnlessFalse(raw.showInDock),
    stopNotesOnCallEnd: trueUnlessFalse(raw.stopNotesOnCallEnd),
    openNotepadOnRecord: trueUnlessFalse(raw.openNotepadOnRecord),
    splitScreenOnJoin: trueUnlessFalse(raw.splitScreenOnJoin),
    splitHintDismissed: onlyTrue(raw.splitHintDismissed),
    maxRecordingMinutes: raw.maxRecordingMinutes === 60 ? 60 : 120,
    callBannerMutedApps: arrayOr(raw.callBannerMutedApps, []),
    callBannerSnoozedOn: textOrNull(raw.callBannerSnoozedOn),
    answersSource: raw.answersSource === 'ai_only' ? 'ai_only' : 'knowledge_ai',
    answersAlwaysOn: onlyTrue(raw.answersAlwaysOn),
    liveAnswers: loadLiveAnswers(raw.liveAnswers),
    answerInstructions:
      typeof raw.answerInstructions === 'string' ? cutCodePoints(raw.answerInstructions, 1000) : '',
    lastSeenVersion: textOrNull(raw.lastSeenVersion),
    sidebarCollapsed: onlyTrue(raw.sidebarCollapsed),
    shareAnalytics: trueUnlessFalse(raw.shareAnalytics),
    heardAboutAnswered: onlyTrue(raw.heardAboutAnswered),
    polishSelectionUsed: onlyTrue(raw.polishSelectionUsed),
    polishTipDismissed: onlyTrue(raw.polishTipDismissed),
    polishHintSince:
      typeof raw.polishHintSince === 'number' && Number.isFinite(raw.polishHintSince)
        ? raw.polishHintSince
        : null,
    polishHintShown,
    checklistDismissed: onlyTrue(raw.checklistDismissed),
    checklistFinished: onlyTrue(raw.checklistFinished),
  };
}

// One key checked as the load checks it, for changes announced by the store.
export function validateKey<K extends SettingKey>(raw: Raw, key: K): Settings[K] {
  return validateSettings(raw)[key];
}
