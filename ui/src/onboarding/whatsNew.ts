// The one-time What's new card for users who used a version before 1.0.0.
import { compareVersions } from '../updates/version';

export const WHATS_NEW: [string, string][] = [
  ['Live Answers, on any call', 'Answers to questions as they’re asked, on any call, from your Knowledge.'],
  ['Knowledge', 'Add price sheets, briefs or specs: Live Answers and Ask answer from them.'],
  ['Meeting notes', 'Start a meeting on any call: transcript, notes and action items land in Meetings.'],
  ['Dictation', 'Hold the keys in any app, speak, let go. Your words appear where you’re typing.'],
  [
    'Polish selected text',
    'Select text in any app and press the shortcut to fix its grammar and spelling, keeping your tone. Sent to the Polish model when you use it; not stored.',
  ],
  ['To-dos', 'Every call’s action items, in one list with due dates.'],
];

export function whatsNewDue(inputs: {
  loaded: boolean;
  busy: boolean;
  wizardDue: boolean;
  tourRunning: boolean;
  version: string | null;
  onboardingCompleted: boolean;
  lastSeenVersion: string | null;
}): boolean {
  if (!inputs.loaded || inputs.busy || inputs.wizardDue || inputs.tourRunning) return false;
  if (!inputs.version || !inputs.onboardingCompleted) return false;
  if (compareVersions(inputs.version, '1.0.0') < 0) return false;
  return inputs.lastSeenVersion === null || compareVersions(inputs.lastSeenVersion, '1.0.0') < 0;
}
