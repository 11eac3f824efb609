// Live Answers in a live meeting through the real core. The page's own rules (pager, pin,
// regenerate, refusals, screen answers) run on transcript lines and status times as the recorder
// would send them and canned command answers; one meeting records for real, signed in against the
// fake cloud, whose question it detects and whose answer the cloud gives.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, asked, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const USER = { userId: 'u1', email: 'ada@example.com', name: 'Ada' };

async function recording(cleanup_mode: string) {
  // The full live page (the Notepad strip, which a start opens by default, shows no switch).
  host = await startHost({ settings: { cloudEnabled: true, voiceOnboardingCompleted: true, openNotepadOnRecord: false } });
  await host.answer('get_auth_state', true, JSON.stringify({ authenticated: true, user: USER, emailAccount: true }));
  main = await openWindow(browser(), host, 'main');
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  await host.answer('open_notes_mic', true, null);
  await host.answer('start_notes_recording', true, 7);
  await host.answer('get_note', true, { id: 7, title: 'Interview', thoughts: '', cleanup_mode, segments: [] });
  await host.answer('reopen_notes_mic', true, false);
  await host.answer('list_answers', true, []);
  await host.answer('live_answers_started', true, null);
  await host.answer('set_answer_shortcuts', true, null);
  await host.answer('log_question_fired', true, null);
  await main.page.getByRole('button', { name: 'Start meeting' }).click();
  const live = main.page.getByTestId('live-view');
  await live.waitFor();
  await live.getByRole('switch', { name: 'Live Answers' }).check();
  await live.getByRole('tab', { name: 'Answers' }).click();
  await live.getByText('When the other side asks a question, the answer shows here. Missed one? Press ⚡.').waitFor();
  return live;
}

let lineId = 1;
const say = (stream: string, text: string, start_ms: number, end_ms: number) =>
  host.emit('transcript_segment', { id: lineId++, note_id: 7, stream, start_ms, end_ms, text });
const status = (ms: number) => host.emit('notes_status', { ms });
const answer = (asked_ms: number, question: string, text: string, mode = 'knowledge_ai') =>
  host.answer('answer_question', true, {
    asked_ms,
    speaker: 'Them',
    question,
    answer: text,
    sources: [{ source: 'brief.md', page: 2 }, { source: 'brief.md', page: 2 }, { source: 'Standup' }],
    mode,
  });

describe('Live Answers', () => {
  it('answers detected questions, pages, pins and regenerates', async () => {
    const live = await recording('cloud');
    const card = live.getByTestId('answer-card');
    const count = live.getByTestId('answers-counter');

    await answer(2_000, 'How would you design a rate limiter for an API?', '## Say this first\nUse a token bucket per key at $0.5M scale.\n## Deep dive\n- Redis with `INCR`\n- Refill $r \\cdot t$ tokens');
    await status(5_000);
    await say('system', 'How would you design a rate limiter for an API?', 2_000, 5_000);
    await status(6_000);
    await card.getByText('SAY THIS FIRST').waitFor();
    await card.getByText('INCR').waitFor();
    expect(await card.locator('li').allTextContents()).toEqual(['brief.md · p.2', 'Standup']);
    // The typesetter loads with its style sheet and fonts under the window's policy.
    await card.locator('.katex').first().waitFor();
    expect(await card.locator('.katex-html').first().evaluate((e) => getComputedStyle(e).fontFamily)).toContain('KaTeX');
    const asked = await host.calls('answer_question');
    expect(asked).toHaveLength(1);
    expect(asked[0].args).toMatchObject({
      noteId: 7,
      mode: 'knowledge_ai',
      question: { text: 'How would you design a rate limiter for an API?', timeMs: 2_000, speaker: 'Them', endMs: 5_000, firedMs: 6_000 },
    });

    // The user answers; the next question is asked and answered.
    await answer(20_000, 'Can you walk me through how you scaled the payment service?', 'We **sharded** by merchant.');
    await say('mic', 'I would keep a bucket per key and refill it every second', 8_000, 12_000);
    await status(19_000);
    await say('system', 'Can you walk me through how you scaled the payment service?', 17_000, 19_000);
    await status(20_000);
    await expect.poll(() => count.textContent()).toBe('2/2');
    await card.getByText('sharded').waitFor();

    // Back one page and pinned: a new answer doesn't move it; unpinning jumps to it.
    await live.getByRole('button', { name: 'Previous answer' }).click();
    await expect.poll(() => count.textContent()).toBe('1/2');
    await card.locator('.katex').first().waitFor();
    await screenshot(main.page, 'live-answers');
    await live.getByRole('button', { name: 'Pin answer' }).click();
    await answer(30_000, '', 'The last question was about **retries**.', 'last_60s');
    await status(30_000);
    // ⚡ asks at the meeting's time as the page has it: once the status is on the page.
    await expect.poll(() => live.getByTestId('elapsed').textContent()).toBe('0:30');
    await live.getByRole('button', { name: 'Answer the latest question in the last 60 s' }).click();
    await expect.poll(() => count.textContent()).toBe('1/3');
    await live.getByTestId('next-dot').waitFor();
    const latest = (await host.calls('answer_question')).at(-1)!;
    expect(latest.args).toMatchObject({ mode: 'last_60s', question: { text: '', speaker: 'Them', timeMs: 30_000 } });
    await live.getByRole('button', { name: 'Unpin answer' }).click();
    await expect.poll(() => count.textContent()).toBe('3/3');
    await card.getByText('retries').waitFor();

    // Regenerate replaces the shown answer in place.
    await answer(30_000, '', 'Retries with **jitter**.', 'last_60s');
    await live.getByRole('button', { name: 'Regenerate answer' }).click();
    await card.getByText('jitter').waitFor();
    await expect.poll(() => count.textContent()).toBe('3/3');
    expect((await host.calls('answer_question')).at(-1)!.args).toMatchObject({ mode: 'last_60s', question: { timeMs: 30_000 } });
    await live.getByText('Earlier questions').waitFor();
    expect(main.consoleErrors).toEqual([]);
  });

  it('refuses ⚡ when kept as heard, shows the permission card, streams and clears a screen answer', async () => {
    const live = await recording('local_only');
    await live.getByRole('button', { name: 'Answer the latest question in the last 60 s' }).click();
    await main.page
      .getByText("This note is kept as heard, so the call's transcript isn't sent. Type your question instead.")
      .waitFor();
    expect(await host.calls('answer_question')).toEqual([]);

    await host.answer('capture_screen', false, 'SCREEN_RECORDING_NEEDED');
    await live.getByRole('button', { name: 'Capture the screen' }).click();
    const card = live.getByTestId('screen-permission');
    await card.getByText('Screen capture', { exact: true }).waitFor();
    await card.getByText('Quit and reopen Quill once the recording ends.').waitFor();
    // Linux has no settings pane for it: the card names none and offers no button to one.
    expect(await card.textContent()).not.toMatch(/macOS|Privacy|System Settings/);
    expect(await card.getByRole('button').allTextContents()).toEqual(['×']);
    expect(await main.page.evaluate(() => localStorage.getItem('larkwell_screen_recording_needed'))).toBe('true');
    await card.getByRole('button', { name: 'Close' }).click();
    await card.waitFor({ state: 'detached' });

    await host.answer('capture_screen', true, 'SkZJRg==');
    await live.getByRole('button', { name: 'Capture the screen' }).click();
    await live.getByRole('button', { name: 'Add a capture (1 queued)' }).waitFor();
    await host.answer('answer_screen', false, 'SCREEN_STOPPED', true);
    await live.getByRole('button', { name: 'Analyze captures' }).click();
    await live.getByText('Answering: your screen').waitFor();
    const run = FIXED_TIME.getTime();
    await host.emit('screen-answer', { run, text: '## Answer\nThe chart shows **growth**\n```py\nprint(1)' });
    const draft = live.getByTestId('answer-card');
    await draft.getByText('growth').waitFor();
    await draft.getByText('print(1)').waitFor();
    // An older run's text is ignored; events arrive in order, so once the next one of this run
    // shows, the older one was already passed over.
    await host.emit('screen-answer', { run: run - 5, text: 'from an older run' });
    await host.emit('screen-answer', { run, text: '## Answer\nThe chart shows **growth** in March' });
    await draft.getByText('in March').waitFor();
    expect(await draft.textContent()).not.toContain('older run');
    await screenshot(main.page, 'live-answers-screen');

    await live.getByRole('button', { name: 'Stop analyzing' }).click();
    await draft.waitFor({ state: 'detached' });
    await host.post('/__test/release', { command: 'answer_screen' });
    const sent = await host.calls('answer_screen');
    expect(sent[0].args).toMatchObject({ noteId: 7, screenshots: ['SkZJRg=='], run });
    // The page's own count: the host sees the cancel only once it has come over the connection.
    expect(await asked(main, 'cancel_screen_answer')).toBe(1);
    await live.getByRole('button', { name: 'Capture the screen' }).waitFor();
    await expect.poll(async () => (await host.calls('cancel_screen_answer')).length).toBe(1);
    expect(await main.page.getByText('SCREEN_STOPPED').count()).toBe(0);
  });
});

describe('Live Answers against the cloud', () => {
  it('detects a question in a recording meeting and shows the cloud\'s answer; ⚡ sends the last minute', async () => {
    // The full live page, with its switch, as in the flows above.
    host = await startHost({ capture: true, cloud: true, settings: { cloudEnabled: true, voiceOnboardingCompleted: true, openNotepadOnRecord: false } });
    // The answer keys' registry comes with the program's set-up, which this host doesn't run.
    await host.answer('set_answer_shortcuts', true, null);
    main = await openWindow(browser(), host, 'main');
    await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await main.page.getByRole('button', { name: 'Start meeting' }).click();
    const live = main.page.getByTestId('live-view');
    await live.waitFor();
    await expect.poll(async () => (await host.calls('get_note')).length).toBeGreaterThan(0);
    const id = (await host.calls('get_note'))[0].args.id as number;
    await live.getByRole('switch', { name: 'Live Answers' }).check();
    await live.getByRole('tab', { name: 'Answers' }).click();
    await live.getByText('When the other side asks a question, the answer shows here. Missed one? Press ⚡.').waitFor();

    // The other side says something that isn't a question, then asks one; the recorder's clock
    // moves on past the wait.
    const question = 'How would you design a rate limiter for an API?';
    await host.clock(5_000);
    await host.segment({ note_id: id, stream: 'system', start_ms: 0, end_ms: 1_500, text: 'Thanks for joining today.' });
    await host.segment({ note_id: id, stream: 'system', start_ms: 2_000, end_ms: 5_000, text: question });
    await host.clock(3_000);
    const card = live.getByTestId('answer-card');
    await card.getByText(`Answer to: ${question}`).waitFor();
    await screenshot(main.page, 'live-answers-cloud');
    const asked = async () => (await host.cloudRequests()).filter((r) => r.method === 'POST' && r.path === '/v1/answers');
    expect(await asked()).toHaveLength(1);
    const sent = JSON.parse((await asked())[0].body);
    expect(sent).toMatchObject({ question, mode: 'knowledge_ai' });
    // The transcript sent is the meeting's as the store keeps it.
    expect(JSON.stringify(sent.transcript)).toContain(question);
    const fired = (await host.calls('answer_question'))[0].args;
    expect(fired).toMatchObject({ noteId: id, mode: 'knowledge_ai', question: { text: question, timeMs: 2_000, speaker: 'Them', endMs: 5_000 } });
    // The answer is kept with the meeting.
    const kept = async () => (await host.invoke<{ question: string; answer: string }[]>('list_answers', { noteId: id }))[1];
    expect((await kept()).map((a) => [a.question, a.answer])).toEqual([[question, `Answer to: ${question}`]]);

    // ⚡: the latest question of the last minute, with no question text of its own.
    await live.getByRole('button', { name: 'Answer the latest question in the last 60 s' }).click();
    await expect.poll(() => live.getByTestId('answers-counter').textContent()).toBe('2/2');
    await card.getByText('Answer to:', { exact: true }).waitFor();
    const last = (await asked()).at(-1)!;
    expect(JSON.parse(last.body)).toMatchObject({ question: '', mode: 'last_60s' });
    expect((await asked()).length).toBe(2);
    expect(main.consoleErrors).toEqual([]);
  });
});
