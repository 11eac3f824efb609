// The first-run wizard's rules apart from its screens: which steps a user gets, where a panel
// resumes, how Back and the buttons behave, and when a try-out worked.
import { englishName } from '../dictation/history';
import type { PermissionResults } from '../updates/permissions';

export type WizardMode = 'first-run' | 'first-meeting';
export type StepId =
  | 'welcome'
  | 'signIn'
  | 'microphone'
  | 'accessibility'
  | 'language'
  | 'tryIt'
  | 'polishIt'
  | 'heardAbout'
  | 'tour'
  | 'systemAudio'
  | 'cleanup';

export interface StepInputs {
  signedIn: boolean;
  // The web view's language ("en-GB", "de").
  language: string;
  heardAboutAnswered: boolean;
  shareAnalytics: boolean;
  analyticsHasKey: boolean;
}

// English speakers need no language step: "en" as a whole word at the start, case ignored.
export function speaksEnglish(language: string): boolean {
  return /^en(?![a-z0-9])/i.test(language.trim());
}

// Where the language step's picker starts. Voice starts in English for everyone, so a voice
// language still English is the default, not a choice: the step (shown only to those whose
// interface isn't English) then starts at the interface's language where it offers that one. A
// language set to anything else was chosen, and stays.
export function startLanguage(voiceLanguage: string, locale: string, offered: readonly string[]): string {
  if (voiceLanguage !== 'en') return voiceLanguage;
  let spoken: string;
  try {
    spoken = new Intl.Locale(locale).language;
  } catch {
    return voiceLanguage;
  }
  return offered.includes(spoken) ? spoken : voiceLanguage;
}

export function buildSteps(mode: WizardMode, inputs: StepInputs): StepId[] {
  if (mode === 'first-meeting') return ['systemAudio', 'cleanup'];
  const steps: StepId[] = ['welcome'];
  if (!inputs.signedIn) steps.push('signIn');
  steps.push('microphone', 'accessibility');
  if (!speaksEnglish(inputs.language)) steps.push('language');
  steps.push('tryIt', 'polishIt');
  if (!inputs.heardAboutAnswered && inputs.shareAnalytics && inputs.analyticsHasKey) steps.push('heardAbout');
  steps.push('tour');
  return steps;
}

// The index a panel opens at: after the stored step of a first run (the last step at most).
// A stored "signIn" the list no longer has (the user signed in meanwhile) resumes after "welcome".
export function startIndex(mode: WizardMode, steps: StepId[], stored: string | null): number {
  if (mode === 'first-meeting' || !stored) return 0;
  let at = steps.indexOf(stored as StepId);
  if (at < 0 && stored === 'signIn') at = steps.indexOf('welcome');
  if (at < 0) return 0;
  return Math.min(at + 1, steps.length - 1);
}

// A resumed panel goes back to the first permission step before it that isn't granted.
export function permissionRewind(steps: StepId[], current: number, results: PermissionResults): number {
  for (let i = 0; i < current; i++) {
    if (steps[i] === 'microphone' && results.microphone === 'fail') return i;
    if (steps[i] === 'accessibility' && results.accessibility === 'fail') return i;
  }
  return current;
}

// Back skips over "signIn" once a user is signed in.
export function backIndex(steps: StepId[], current: number, signedIn: boolean): number {
  if (current <= 0) return 0;
  if (steps[current - 1] === 'signIn' && signedIn && current >= 2) return current - 2;
  return current - 1;
}

export interface Buttons {
  // The main button's label, or null when it isn't shown.
  main: string | null;
  skip: boolean;
  later: boolean;
}

export function buttons(
  mode: WizardMode,
  step: StepId,
  isLast: boolean,
  state: { tryItWorked: boolean; polishWorked: boolean },
): Buttons {
  switch (step) {
    case 'signIn':
      return { main: 'Sign in', skip: false, later: true };
    case 'tour':
      return { main: 'Start', skip: true, later: false };
    case 'tryIt':
      return { main: state.tryItWorked ? 'Continue' : null, skip: !state.tryItWorked, later: false };
    case 'polishIt':
      return { main: state.polishWorked ? 'Continue' : null, skip: !state.polishWorked, later: false };
    case 'heardAbout':
      return { main: null, skip: false, later: false };
    default:
      if (isLast) return { main: mode === 'first-meeting' ? 'Start meeting' : 'Done', skip: false, later: false };
      return { main: 'Next', skip: false, later: false };
  }
}

export const TRY_IT_SENTENCE = "Let's meet on Thursday at ten to go over the plan.";
export const TRY_IT_WORKED = "It works. Your words go wherever you're typing.";
export const POLISH_SAMPLE =
  'hey sam, the client meeting got moved to thursday at 3 and their sending the new budget numbers tomorow. can you get the slides ready befor then, i dont think we can afford another delay';

// What the dictation try-out asks for, in the language the user speaks to Quill ("auto": the
// system's). Only English has a sentence to read out; any other language is asked for a sentence
// of the user's own, by its name when it has one.
export function tryItAsk(
  keys: string,
  voiceLanguage: string,
  systemLocale: string,
): { lead: string; sentence: string | null } {
  const code = (voiceLanguage === 'auto' ? systemLocale.split('-')[0] : voiceLanguage).toLowerCase();
  if (code === 'en') return { lead: `Hold ${keys} and read this out:`, sentence: TRY_IT_SENTENCE };
  const name = englishName(code);
  const lead = name === code ? `Hold ${keys} and say a sentence.` : `Hold ${keys} and say a sentence in ${name}.`;
  return { lead, sentence: null };
}

// A dictation arrives as a paste: any non-blank text proves it.
export function tryItWorked(pasted: string): boolean {
  return pasted.trim() !== '';
}

// A polish arrives as a paste over the selected sample: it counts once it changed the text.
export function polishWorked(pasted: string): boolean {
  return pasted.trim() !== '' && pasted !== POLISH_SAMPLE;
}

export type PolishState = 'sign-in' | 'cloud-off' | 'switch-off' | 'accessibility' | 'ready';

export function polishState(inputs: {
  signedIn: boolean;
  cloudEnabled: boolean;
  cloudPolishSelection: boolean;
  accessibility: boolean;
}): PolishState {
  if (!inputs.signedIn) return 'sign-in';
  if (!inputs.cloudEnabled) return 'cloud-off';
  if (!inputs.cloudPolishSelection) return 'switch-off';
  if (!inputs.accessibility) return 'accessibility';
  return 'ready';
}

export const HEARD_ABOUT: [string, string][] = [
  ['search', 'Google or other search'],
  ['ai_assistant', 'ChatGPT / Claude / Perplexity'],
  ['reddit', 'Reddit'],
  ['hacker_news', 'Hacker News'],
  ['youtube', 'YouTube'],
  ['friend', 'A friend or colleague'],
  ['social', 'Social'],
  ['blog_newsletter', 'A blog or newsletter'],
  ['other', 'Other'],
  ['skip', 'Skip'],
];
