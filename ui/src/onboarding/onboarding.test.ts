import { describe, expect, it } from 'vitest';

import { IDLE, type PermissionResults } from '../updates/permissions';
import { countChecklist, checklistView, newlyDone, type Done } from './checklist';
import {
  POLISH_SAMPLE,
  backIndex,
  buildSteps,
  buttons,
  permissionRewind,
  polishState,
  polishWorked,
  startIndex,
  startLanguage,
  tryItAsk,
  tryItWorked,
  type StepInputs,
} from './steps';
import { TOUR_STEPS, placeCard, tourPage } from './tour';
import { whatsNewDue } from './whatsNew';

const base: StepInputs = {
  signedIn: false,
  language: 'en-GB',
  heardAboutAnswered: false,
  shareAnalytics: true,
  analyticsHasKey: true,
};

describe('wizard steps', () => {
  it.each([
    ['a new English user', {}, ['welcome', 'signIn', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'heardAbout', 'tour']],
    ['signed in', { signedIn: true }, ['welcome', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'heardAbout', 'tour']],
    ['German', { language: 'de-DE' }, ['welcome', 'signIn', 'microphone', 'accessibility', 'language', 'tryIt', 'polishIt', 'heardAbout', 'tour']],
    ['"en" alone', { language: 'EN' }, ['welcome', 'signIn', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'heardAbout', 'tour']],
    ['a language that only starts with "en"', { language: 'eng-x' }, ['welcome', 'signIn', 'microphone', 'accessibility', 'language', 'tryIt', 'polishIt', 'heardAbout', 'tour']],
    ['analytics off', { shareAnalytics: false }, ['welcome', 'signIn', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'tour']],
    ['no analytics key', { analyticsHasKey: false }, ['welcome', 'signIn', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'tour']],
    ['answered before', { heardAboutAnswered: true }, ['welcome', 'signIn', 'microphone', 'accessibility', 'tryIt', 'polishIt', 'tour']],
  ])('first run: %s', (_name, changes, steps) => {
    expect(buildSteps('first-run', { ...base, ...changes })).toEqual(steps);
  });

  // The language step of a German interface starts at German, not at voice's English default.
  const OFFERED = ['auto', 'en', 'de', 'fr', 'pt'];
  it.each([
    ['German interface, voice still English', 'en', 'de-DE', 'de'],
    ['a region of its own', 'en', 'pt-BR', 'pt'],
    ['a language the step lacks', 'en', 'eu-ES', 'en'],
    ['a language chosen before stays', 'fr', 'de-DE', 'fr'],
    ['auto chosen before stays', 'auto', 'de-DE', 'auto'],
    ['an English interface', 'en', 'en-GB', 'en'],
    ['a tag Intl refuses', 'en', 'not a tag!', 'en'],
  ])('language step starts: %s', (_name, voice, locale, start) => {
    expect(startLanguage(voice, locale, OFFERED)).toBe(start);
  });

  it('first meeting has system audio then Cloud, whoever asks', () => {
    expect(buildSteps('first-meeting', { ...base, language: 'de' })).toEqual(['systemAudio', 'cleanup']);
  });

  const signedOut = buildSteps('first-run', base);
  const signedIn = buildSteps('first-run', { ...base, signedIn: true });
  it.each([
    ['nothing stored', signedOut, null, 'welcome'],
    ['after welcome', signedOut, 'welcome', 'signIn'],
    ['after tryIt', signedOut, 'tryIt', 'polishIt'],
    ['the last step stays the last', signedOut, 'tour', 'tour'],
    ['signed in meanwhile: after welcome', signedIn, 'signIn', 'microphone'],
    ['an unknown step starts over', signedOut, 'gone', 'welcome'],
  ])('resume: %s', (_name, steps, stored, at) => {
    expect(steps[startIndex('first-run', steps, stored)]).toBe(at);
  });

  it('first meeting always starts at the first step', () => {
    expect(startIndex('first-meeting', ['systemAudio', 'cleanup'], 'cleanup')).toBe(0);
  });

  const results = (mic: 'pass' | 'fail', acc: 'pass' | 'fail'): PermissionResults => ({
    ...IDLE,
    microphone: mic,
    accessibility: acc,
  });
  it.each([
    ['resumed at tryIt with the microphone revoked', 'tryIt', results('fail', 'pass'), 'microphone'],
    ['resumed at tryIt, Accessibility off', 'tryIt', results('pass', 'fail'), 'accessibility'],
    ['both off: the first', 'tour', results('fail', 'fail'), 'microphone'],
    ['all granted: stays', 'tryIt', results('pass', 'pass'), 'tryIt'],
    ['at accessibility itself: only steps before count', 'accessibility', results('pass', 'fail'), 'accessibility'],
  ])('rewind: %s', (_name, at, r, to) => {
    expect(signedIn[permissionRewind(signedIn, signedIn.indexOf(at as never), r)]).toBe(to);
  });

  it.each([
    ['one step back', signedOut, 'accessibility', false, 'microphone'],
    ['over signIn once signed in', signedOut, 'microphone', true, 'welcome'],
    ['onto signIn while signed out', signedOut, 'microphone', false, 'signIn'],
    ['not below the first', signedOut, 'welcome', false, 'welcome'],
  ])('back: %s', (_name, steps, at, isIn, to) => {
    expect(steps[backIndex(steps, steps.indexOf(at as never), isIn)]).toBe(to);
  });

  it.each([
    ['first-run', 'welcome', false, {}, { main: 'Next', skip: false, later: false }],
    ['first-run', 'signIn', false, {}, { main: 'Sign in', later: true }],
    ['first-run', 'tryIt', false, {}, { main: null, skip: true }],
    ['first-run', 'tryIt', false, { tryItWorked: true }, { main: 'Continue', skip: false }],
    ['first-run', 'polishIt', false, {}, { main: null, skip: true }],
    ['first-run', 'polishIt', false, { polishWorked: true }, { main: 'Continue', skip: false }],
    ['first-run', 'heardAbout', false, {}, { main: null, skip: false, later: false }],
    ['first-run', 'tour', true, {}, { main: 'Start', skip: true }],
    ['first-run', 'accessibility', true, {}, { main: 'Done' }],
    ['first-meeting', 'systemAudio', false, {}, { main: 'Next' }],
    ['first-meeting', 'cleanup', true, {}, { main: 'Start meeting' }],
  ] as const)('buttons: %s %s', (mode, step, last, state, expected) => {
    expect(buttons(mode, step, last, { tryItWorked: false, polishWorked: false, ...state })).toMatchObject(expected);
  });

  it.each([
    ['Hello there', true],
    ['   \n\t ', false],
    ['', false],
  ])('try-out paste %j', (text, worked) => {
    expect(tryItWorked(text)).toBe(worked);
  });

  it.each([
    [POLISH_SAMPLE, false],
    ['  ', false],
    ['Hey Sam, the client meeting moved to Thursday at 3.', true],
  ])('polish paste %#', (text, worked) => {
    expect(polishWorked(text)).toBe(worked);
  });

  // The try-out asks in the language picked for dictation, or the system's for "auto".
  it.each([
    ['en', 'de-DE', 'Hold Ctrl+Space and read this out:', "Let's meet on Thursday at ten to go over the plan."],
    ['de', 'en-US', 'Hold Ctrl+Space and say a sentence in German.', null],
    ['auto', 'de-DE', 'Hold Ctrl+Space and say a sentence in German.', null],
    ['auto', 'en-GB', 'Hold Ctrl+Space and read this out:', "Let's meet on Thursday at ten to go over the plan."],
    ['ja', 'en', 'Hold Ctrl+Space and say a sentence in Japanese.', null],
    ['auto', 'qaa', 'Hold Ctrl+Space and say a sentence.', null],
  ])('try-out in %s on a %s system', (language, system, lead, sentence) => {
    expect(tryItAsk('Ctrl+Space', language, system)).toEqual({ lead, sentence });
  });

  it.each([
    [{ signedIn: false, cloudEnabled: false, cloudPolishSelection: false, accessibility: false }, 'sign-in'],
    [{ signedIn: true, cloudEnabled: false, cloudPolishSelection: true, accessibility: true }, 'cloud-off'],
    [{ signedIn: true, cloudEnabled: true, cloudPolishSelection: false, accessibility: false }, 'switch-off'],
    [{ signedIn: true, cloudEnabled: true, cloudPolishSelection: true, accessibility: false }, 'accessibility'],
    [{ signedIn: true, cloudEnabled: true, cloudPolishSelection: true, accessibility: true }, 'ready'],
  ])('polish state %#', (inputs, state) => {
    expect(polishState(inputs)).toBe(state);
  });
});

describe('tour', () => {
  const win = { width: 960, height: 800 };
  it.each([
    ['a sidebar entry: to its right', { left: 12, top: 60, right: 220, bottom: 90 }, { left: 234, top: 52 }],
    ['near the top: kept at 16', { left: 12, top: 10, right: 220, bottom: 40 }, { left: 234, top: 16 }],
    ['near the bottom: kept above height - 220', { left: 12, top: 760, right: 220, bottom: 790 }, { left: 234, top: 580 }],
    ['just fits to the right', { left: 600, top: 100, right: 630, bottom: 130 }, { left: 644, top: 92 }],
    ['one pixel too wide: below', { left: 600, top: 100, right: 631, bottom: 130 }, { left: 331, top: 144 }],
    ['below, right edge near 0: kept at 16', { left: 0, top: 100, right: 900, bottom: 130 }, { left: 600, top: 144 }],
    ['a narrow window: kept at 16', { left: 0, top: 100, right: 100, bottom: 130 }, { left: 16, top: 144 }],
  ])('%s', (_name, box, at) => {
    const w = _name.startsWith('a narrow') ? { width: 320, height: 800 } : win;
    expect(placeCard(box, w)).toEqual(at);
  });

  it('opens the page of the nearest step with one', () => {
    expect(TOUR_STEPS.map((_, i) => tourPage(i))).toEqual([
      'notes', 'notes', 'notes', 'todos', 'dictation', 'dictation', 'knowledge', 'dictionary', 'dictionary', 'dictionary',
    ]);
  });
});

describe('checklist', () => {
  const answers = (over: Record<string, unknown> = {}) => async (cmd: string) => {
    const a = { list_dictation_history: [{ id: 1 }], kb_list: [{ status: 'indexing' }, { status: 'ready' }], get_dictionary: ['Quill'], ...over }[cmd];
    if (a instanceof Error) throw a;
    return a;
  };
  it.each([
    ['everything there', {}, 2, { dictate: true, meeting: true, document: true, word: true }],
    ['no notes', {}, 0, { meeting: false }],
    ['only documents still indexing', { kb_list: [{ status: 'indexing' }] }, 1, { document: false }],
    ['failing calls count as empty', { list_dictation_history: new Error('x'), kb_list: new Error('x'), get_dictionary: new Error('x') }, 1, { dictate: false, document: false, word: false, meeting: true }],
    ['answers that are not lists', { get_dictionary: { words: 3 } }, 1, { word: false }],
  ])('counts %s', async (_name, over, notes, done) => {
    expect(await countChecklist(answers(over), notes)).toMatchObject(done);
  });

  it('asks for one history row', async () => {
    const calls: unknown[] = [];
    await countChecklist(async (cmd, args) => (calls.push([cmd, args]), []), 0);
    expect(calls).toContainEqual(['list_dictation_history', { search: '', offset: 0, limit: 1 }]);
  });

  const none: Done = { dictate: false, meeting: false, document: false, word: false };
  it.each([
    ['first count records nothing', null, { ...none, word: true }, []],
    ['new ones only', { ...none, dictate: true }, { ...none, dictate: true, word: true, meeting: true }, ['meeting', 'word']],
    ['a step undone records nothing', { ...none, word: true }, none, []],
  ])('%s', (_name, before, now, steps) => {
    expect(newlyDone(before, now)).toEqual(steps);
  });

  const all: Done = { dictate: true, meeting: true, document: true, word: true };
  it.each([
    ['not ready', { ready: false }, 'hidden'],
    ['dismissed', { dismissed: true, finishedThisRun: true }, 'hidden'],
    ['finished this run stays All set', { finishedThisRun: true, finishedStored: true, done: none }, 'allSet'],
    ['finished before: a word deleted later keeps it away', { finishedStored: true, done: { ...all, word: false } }, 'hidden'],
    ['all done', { done: all }, 'allSet'],
    ['not counted yet', { done: null }, 'hidden'],
    ['some done', { done: { ...none, dictate: true } }, 'steps'],
  ])('shows: %s', (_name, over, kind) => {
    const v = checklistView({ ready: true, dismissed: false, finishedThisRun: false, finishedStored: false, done: none, ...over });
    expect(v.kind).toBe(kind);
    if (v.kind === 'steps') expect(v.count).toBe(1);
  });
});

describe("What's new", () => {
  const due = {
    loaded: true,
    busy: false,
    wizardDue: false,
    tourRunning: false,
    version: '1.5.5',
    onboardingCompleted: true,
    lastSeenVersion: '0.9.3' as string | null,
  };
  it.each([
    ['an upgrade from below 1.0.0', {}, true],
    ['never seen any', { lastSeenVersion: null }, true],
    ['seen 1.0.0', { lastSeenVersion: '1.0.0' }, false],
    ['a new user', { onboardingCompleted: false, lastSeenVersion: null }, false],
    ['while busy', { busy: true }, false],
    ['during the wizard', { wizardDue: true }, false],
    ['during the tour', { tourRunning: true }, false],
    ['version unknown', { version: null }, false],
    ['an old build', { version: '0.9.9' }, false],
  ])('%s', (_name, over, shown) => {
    expect(whatsNewDue({ ...due, ...over })).toBe(shown);
  });
});
