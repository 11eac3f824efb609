import { describe, expect, it } from 'vitest';

import { LIVE_ANSWERS_DEFAULTS, type LiveAnswers } from '../app/settings/schema';
import {
  type Answer,
  type Pager,
  type SessionContext,
  ANSWERS_MAX_MS,
  AnswersSession,
  EMPTY_PAGER,
  KEPT_AS_HEARD,
  addAnswer,
  answerOptions,
  closeDraft,
  counter,
  effectiveDocs,
  grouped,
  movePage,
  toggleDoc,
  togglePin,
} from './answersPanel';
import { MeetingsModel } from './model';

const ans = (asked_ms: number, answer = `a${asked_ms}`, mode = 'knowledge_ai'): Answer => ({
  asked_ms,
  speaker: 'Them',
  question: `q${asked_ms}`,
  answer,
  sources: [],
  mode,
});
const fill = (...times: number[]) => times.reduce<Pager>((p, t) => addAnswer(p, ans(t)), EMPTY_PAGER);

describe('pager', () => {
  it('goes to each new answer, and stays put for a regenerated one', () => {
    let p = fill(1, 2, 3);
    expect([p.page, p.seen, counter(p)]).toEqual([2, 2, '3/3']);
    p = movePage(p, -1);
    p = addAnswer(p, ans(1, 'better'));
    expect([p.page, counter(p)]).toEqual([1, '2/3']);
    expect(grouped(p.answers).map((a) => a.answer)).toEqual(['better', 'a2', 'a3']);
  });

  it('stays on a pinned page and jumps to the unseen answer on unpin', () => {
    let p = togglePin(movePage(fill(1, 2), -1));
    p = addAnswer(p, ans(3));
    expect([p.page, p.pinned, counter(p)]).toEqual([0, true, '1/3']);
    p = togglePin(p);
    expect([p.page, p.pinned, p.seen]).toEqual([2, false, 2]);
    // Nothing new: unpinning stays.
    p = togglePin(togglePin(movePage(p, -2)));
    expect([p.page, p.pinned]).toEqual([0, false]);
  });

  it('clamps paging and counts an empty pager as 0/0', () => {
    expect(counter(EMPTY_PAGER)).toBe('0/0');
    expect(movePage(EMPTY_PAGER, 1)).toEqual(EMPTY_PAGER);
    expect(movePage(fill(1, 2), 5).page).toBe(1);
    expect(movePage(fill(1, 2), -5).page).toBe(0);
  });
});

describe('request rules', () => {
  const la = (patch: Partial<LiveAnswers>): LiveAnswers => ({ ...LIVE_ANSWERS_DEFAULTS, ...patch });
  it.each([
    ['defaults', la({}), '', { meetingType: null, documents: null, pastMeetings: true, facts: 'best_effort' }],
    [
      'chosen documents, never invent',
      la({ meetingType: 'technical', documents: ['a.md'], facts: 'never_invent' }),
      '  ',
      { meetingType: 'technical', documents: ['a.md'], pastMeetings: false, facts: 'never_invent' },
    ],
    ['switch on wins over documents', la({ documents: ['a.md'], pastMeetingsSwitch: 'on' }), 'x', { pastMeetings: true, instructions: 'x' }],
    ['no documents: best effort whatever the setting', la({ facts: 'never_invent', documents: [] }), '', { facts: 'best_effort' }],
  ])('options: %s', (_, setting, instructions, want) => {
    const o = answerOptions(setting, instructions);
    expect(o).toMatchObject(want);
    if (!instructions.trim()) expect(o).not.toHaveProperty('instructions');
  });

  it('cuts instructions at 1,000 characters, not bytes', () => {
    const o = answerOptions(LIVE_ANSWERS_DEFAULTS, '😀'.repeat(1_200));
    expect([...(o.instructions as string)]).toHaveLength(1_000);
  });

  it.each([
    ['even fences stay', 'a\n```js\nx\n```', 'a\n```js\nx\n```'],
    ['text after the open fence gets a closing line', 'a\n```js\nx = 1', 'a\n```js\nx = 1\n```'],
    ['a dangling fence is cut', 'Here it is:\n```py', 'Here it is:'],
  ])('draft: %s', (_, draft, want) => {
    expect(closeDraft(draft)).toBe(want);
  });

  it('chooses documents: all ready ones by default (five at most), a full choice stored as null', () => {
    const ready = ['a', 'b', 'c', 'd', 'e', 'f'];
    expect(effectiveDocs(null, ready)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(effectiveDocs(['gone'], ready)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(toggleDoc(null, ready, 'a')).toEqual(['b', 'c', 'd', 'e']);
    expect(toggleDoc(['b', 'c', 'd', 'e', 'f'], ready, 'a')).toEqual(['b', 'c', 'd', 'e', 'f']);
    expect(toggleDoc(['a'], ['a', 'b'], 'b')).toBeNull();
  });
});

// ---- the session over a real meetings model ----------------------------------------------------

type Handler = (e: { payload: unknown }) => void;

function harness(cleanup_mode: string, ctx: Partial<SessionContext> = {}, answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, Set<Handler>>();
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  const notices: string[] = [];
  let wall = 1_000;
  const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === 'start_notes_recording') return 7 as T;
    if (cmd === 'get_note') return { id: 7, cleanup_mode, segments: [] } as T;
    if (cmd in answers) {
      const v = answers[cmd];
      if (v instanceof Error) throw v.message;
      return (typeof v === 'function' ? (v as (a: unknown) => unknown)(args) : v) as T;
    }
    return null as T;
  };
  const listen = async <T,>(event: string, handler: (e: { payload: T }) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler as Handler);
    return () => void handlers.get(event)!.delete(handler as Handler);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ payload }));
  const model = new MeetingsModel(
    {
      invoke,
      listen,
      notify: (n) => notices.push(n.text),
      dismiss: () => {},
      log: () => {},
      now: () => 0,
      setTimeout: () => 0,
      clearTimeout: () => {},
      webCopy: async () => {},
      askForSignIn: () => {},
      onOnline: () => () => {},
    },
    { chosen: '', localOnly: false, signedIn: true },
  );
  model.mount();
  const session = new AnswersSession(model, {
    invoke,
    listen,
    notify: (n) => notices.push(n.text),
    log: () => {},
    wallNow: () => wall++,
    storeFlag: () => {},
    showMain: () => calls.push({ cmd: '(show main)', args: undefined }),
    requestNotepad: (on) => calls.push({ cmd: '(notepad)', args: { on } }),
  });
  session.setContext({
    cloudEnabled: true,
    answersSource: 'ai_only',
    liveAnswers: LIVE_ANSWERS_DEFAULTS,
    answerInstructions: '',
    answersAlwaysOn: false,
    openNotepadOnRecord: true,
    shortcuts: {},
    flags: { answers: true, jev: true },
    ...ctx,
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  let id = 1;
  return {
    model,
    session,
    calls,
    notices,
    emit,
    settle,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    status: (ms: number) => emit('notes_status', { ms }),
    say(text: string, start: number, end: number) {
      emit('transcript_segment', { id: id++, note_id: 7, stream: 'system', start_ms: start, end_ms: end, text });
    },
    async start() {
      await model.start();
      await settle();
    },
  };
}

describe('Live Answers session', () => {
  it('answers a detected question in the meeting\'s mode and pages to it', async () => {
    const h = harness('cloud', { flags: { answers: true, jev: false } }, { answer_question: (a: { question: { text: string; timeMs: number } }) => ({ ...ans(a.question.timeMs), question: a.question.text }) });
    await h.start();
    expect(h.session.turnOn()).toBe(true);
    h.status(5_000);
    h.say('How would you design a rate limiter for an API?', 2_000, 5_000);
    h.status(5_900);
    expect(h.named('answer_question')).toHaveLength(0);
    h.status(6_000);
    expect(h.session.state.pending).toBe('How would you design a rate limiter for an API?');
    await h.settle();
    const asked = h.named('answer_question');
    expect(asked).toHaveLength(1);
    expect(asked[0].args).toMatchObject({
      noteId: 7,
      mode: 'ai_only',
      question: { text: 'How would you design a rate limiter for an API?', timeMs: 2_000, speaker: 'Them', endMs: 5_000, firedMs: 6_000 },
    });
    expect(h.named('classify_question')).toHaveLength(0);
    expect(counter(h.session.state)).toBe('1/1');
    expect(h.session.state.pending).toBeNull();
  });

  it.each([
    ['flag off', 'cloud', false, 0],
    ['kept as heard', 'local_only', true, 0],
    ['flag on, transcript to the cloud', 'cloud', true, 1],
  ])('asks the classifier only with verdicts in use: %s', async (_, cleanup, jev, n) => {
    const h = harness(cleanup, { flags: { answers: true, jev } }, { classify_question: { question: true, asks: 1, kind: 'x', same: 0 } });
    await h.start();
    h.session.turnOn();
    h.say('How did you handle the database migration?', 0, 3_000);
    await h.settle();
    expect(h.named('classify_question')).toHaveLength(n);
    expect(h.named('warm_questions')).toHaveLength(n);
    if (n) expect(h.named('classify_question')[0].args).toMatchObject({ noteId: 7, at: { lineStartMs: 0, lineEndMs: 3_000 } });
  });

  it('refuses ⚡ for a meeting kept as heard and sends nothing', async () => {
    const h = harness('local_only');
    await h.start();
    h.session.turnOn();
    await h.session.latest();
    expect(h.notices).toEqual([KEPT_AS_HEARD]);
    expect(h.named('answer_question')).toHaveLength(0);
  });

  it('streams a screen answer of its own run only, and keeps captures when it fails', async () => {
    let finish: (v: unknown) => void = () => {};
    const h = harness('cloud', {}, {
      capture_screen: 'SHOT',
      answer_screen: () => new Promise((r) => (finish = r)),
    });
    await h.start();
    h.session.turnOn();
    await h.session.capture();
    await h.session.capture();
    expect(h.session.state.shots).toEqual(['SHOT', 'SHOT']);
    const done = h.session.analyze();
    const run = h.session.state.run;
    h.emit('screen-answer', { run: run - 1, text: 'old run' });
    expect(h.session.state.draft).toBe('');
    h.emit('screen-answer', { run, text: 'Partly there' });
    expect(h.session.state.draft).toBe('Partly there');
    finish({ ...ans(0, 'Done', 'screen'), question: 'Screen' });
    await done;
    expect(h.session.state).toMatchObject({ shots: [], analyzing: false, draft: '', run: 0 });
    expect(h.named('answer_screen')[0].args).toMatchObject({ noteId: 7, screenshots: ['SHOT', 'SHOT'], run, facts: 'best_effort', instructions: null });
  });

  it('clears a running analysis with a cancel and stays silent on the stopped refusal', async () => {
    const h = harness('cloud', {}, { capture_screen: 'SHOT', answer_screen: new Error('SCREEN_STOPPED') });
    await h.start();
    h.session.turnOn();
    await h.session.capture();
    const done = h.session.analyze();
    h.session.clearShots();
    await done;
    expect(h.named('cancel_screen_answer')).toHaveLength(1);
    expect(h.notices).toEqual([]);
    expect(h.session.state.shots).toEqual([]);
  });

  it('shows the permission card for a refused capture, a toast for other failures', async () => {
    const h = harness('cloud', {}, { capture_screen: new Error('SCREEN_RECORDING_NEEDED') });
    await h.start();
    h.session.turnOn();
    await h.session.capture();
    expect(h.session.state.permission).toBe(true);
    expect(h.notices).toEqual([]);
    const g = harness('cloud', {}, { capture_screen: new Error('Screen capture failed') });
    await g.start();
    g.session.turnOn();
    await g.session.capture();
    expect(g.notices).toEqual(['Capture failed: Screen capture failed']);
  });

  it('turns itself off after 120 minutes of recorded time and shows the window', async () => {
    const h = harness('cloud');
    await h.start();
    h.status(60_000);
    h.session.turnOn();
    h.status(60_000 + ANSWERS_MAX_MS - 100);
    expect(h.session.state.on).toBe(true);
    h.status(60_000 + ANSWERS_MAX_MS);
    expect(h.session.state.on).toBe(false);
    expect(h.named('(show main)')).toHaveLength(1);
    expect(h.named('set_answer_shortcuts').map((c) => c.args?.keys === null)).toEqual([false, true]);
  });

  it.each([
    [true, true, [true]],
    [false, true, [true]],
    [true, false, [true]],
    [false, false, []],
  ])('a start for answers with the Notepad setting %s and Cloud %s asks for the Notepad %j', async (notepad, cloud, asks) => {
    const h = harness('cloud', { openNotepadOnRecord: notepad, cloudEnabled: cloud });
    await h.session.startWithAnswers();
    expect(h.named('(notepad)').map((c) => c.args?.on)).toEqual(asks);
  });

  it.each([
    [true, []],
    [false, [false]],
  ])('the time limit with the Notepad setting %s withdraws the Notepad %j', async (notepad, asks) => {
    const h = harness('cloud', { openNotepadOnRecord: notepad });
    await h.start();
    h.status(60_000);
    h.session.turnOn();
    h.status(60_000 + ANSWERS_MAX_MS);
    expect(h.named('(notepad)').map((c) => c.args?.on)).toEqual(asks);
  });

  it('cannot be turned on with Cloud off, and turning Cloud off turns it off', async () => {
    const h = harness('cloud', { cloudEnabled: false });
    await h.start();
    expect(h.session.turnOn()).toBe(false);
    h.session.setContext({ ...h.session.ctx!, cloudEnabled: true });
    expect(h.session.turnOn()).toBe(true);
    h.session.setContext({ ...h.session.ctx!, cloudEnabled: false });
    expect(h.session.state.on).toBe(false);
    expect(h.model.state.answersOn).toBe(false);
  });

  it('starts a recording for answers: on with Cloud, a notice without it', async () => {
    const h = harness('cloud');
    expect(await h.session.startWithAnswers()).toBe(true);
    expect(h.session.state.on).toBe(true);
    expect(h.named('live_answers_started')[0].args).toEqual({ noteId: 7 });
    const g = harness('cloud', { cloudEnabled: false });
    expect(await g.session.startWithAnswers()).toBe(true);
    expect(g.session.state.on).toBe(false);
    expect(g.notices).toEqual(['Cloud is disabled: recording notes without Live Answers']);
  });

  it('turns on by itself when a recording starts with the flag and the setting on', async () => {
    const h = harness('cloud', { answersAlwaysOn: true });
    await h.start();
    expect(h.session.state.on).toBe(true);
    const g = harness('cloud', { answersAlwaysOn: true, flags: { answers: false, jev: false } });
    await g.start();
    expect(g.session.state.on).toBe(false);
  });

  it('reads the meeting\'s saved answers into the pager', async () => {
    const h = harness('cloud', {}, { list_answers: [ans(1), ans(2), ans(1, 'newer')] });
    await h.start();
    await h.settle();
    expect(counter(h.session.state)).toBe('2/2');
    expect(h.session.shown()?.answer).toBe('a2');
    expect(grouped(h.session.state.answers)[0].answer).toBe('newer');
  });
});
