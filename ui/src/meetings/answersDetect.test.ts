import { describe, expect, it } from 'vitest';

import { type DLine, type FireReport, type FiredQuestion, type Verdict, QuestionDetector } from './answersDetect';
import { echo, isQuestion, similar, tidy, trailingQuestions } from './answersText';

// A replay: the recorded clock moves only when the test says so.
function replay() {
  let now = 0;
  const fired: FiredQuestion[] = [];
  const reports: FireReport[] = [];
  const d = new QuestionDetector({ now: () => now, report: (r) => reports.push(r) });
  const take = (f: FiredQuestion[]) => (fired.push(...f), f);
  return {
    d,
    fired,
    reports,
    at(ms: number) {
      now = ms;
      return take(d.tick());
    },
    // A final line arriving at its end (or at `arrive`).
    line(text: string, start: number, end: number, stream = 'system', arrive = end): DLine {
      now = arrive;
      const l = { stream, start_ms: start, end_ms: end, text, who: stream === 'mic' ? 'You' : 'Them' };
      take(d.push(l));
      return l;
    },
    partial(text: string, start: number, at: number) {
      now = at;
      take(d.partial({ stream: 'system', start_ms: start, end_ms: at, text, who: 'Them' }));
    },
    judge(l: DLine, v: Verdict | null, at: number) {
      now = at;
      take(d.judge(l, v));
    },
    // Steps the clock through [from, to] in 100 ms status ticks.
    run(from: number, to: number) {
      for (let t = from; t <= to; t += 100) this.at(t);
    },
  };
}

const Q: Verdict = { question: true, asks: 0.95, kind: 'interview_question', same: 0 };
const NOT: Verdict = { question: false, asks: 0.1, kind: 'statement', same: 0 };

describe('the question test', () => {
  it.each([
    ['Thanks, that makes sense.', false],
    ['Can you walk me through how you scaled the payment service?', true],
    ['Tell me about a time you disagreed with your manager', true],
    ['We had to rebuild the whole pipeline last year', false],
    ['How would you design a rate limiter for an API?', true],
    ["I'm going to talk about our roadmap now", false],
    ['Sounds good?', false],
    ['What would you compute first when the numbers change', true],
    ['What is the capital of France and why does it matter there', false],
    ['Are you there? Can you hear me?', false],
    ['Tell me about a meeting where you disagreed', true],
    ['so what we do is we take the data and push it to the warehouse', false],
    ['Nice to meet you, how are you doing today?', false],
  ])('%s → %s', (text, want) => {
    expect(isQuestion(text)).toBe(want);
  });

  it('finds the trailing questions and the likeness of two texts', () => {
    expect(trailingQuestions('We use Kafka. How do you scale it? And what about ordering? ok')).toBe(
      'How do you scale it? And what about ordering?',
    );
    expect(similar('How did you scale the payment service then?', 'How did you scale the payment service?')).toBe(true);
    expect(similar('What is your biggest weakness?', 'How did you scale the payment service?')).toBe(false);
    expect(echo('scale the payment service', 'How did you scale the payment service?')).toBe(true);
    expect(echo('scale the payment service?', 'How did you scale the payment service?')).toBe(false);
  });

  it.each([
    ['the question is, how would you design a cache for this?', 'How would you design a cache for this?'],
    ['What is your biggest strength. okay.', 'What is your biggest strength.'],
    ['Next question: why did you leave your last job?', 'Why did you leave your last job?'],
    ['tell me your biggest weakness. My biggest weakness is patience', 'Tell me your biggest weakness?'],
  ])('tidies %j', (raw, want) => {
    expect(tidy(raw, false)).toBe(want);
  });
});

describe('replays', () => {
  it('fires a question 1 s after its line ends, small talk never', () => {
    const r = replay();
    r.line('Thanks, that makes sense.', 0, 1_500);
    r.line('Can you walk me through how you scaled the payment service?', 2_000, 6_000);
    r.run(6_000, 6_900);
    expect(r.fired).toEqual([]);
    r.at(7_000);
    expect(r.fired).toEqual([
      { text: 'Can you walk me through how you scaled the payment service?', time_ms: 2_000, speaker: 'Them', end_ms: 6_000 },
    ]);
    r.run(7_000, 20_000);
    expect(r.fired).toHaveLength(1);
    expect(r.reports[0]).toMatchObject({ end_ms: 6_000, fired_ms: 7_000, wait_ms: 1_000, held_by: null, jev: false, again: false });
  });

  it('waits 3.5 s for a question without "?"', () => {
    const r = replay();
    r.line('Tell me about a time you disagreed with your manager', 0, 4_000);
    r.at(7_400);
    expect(r.fired).toEqual([]);
    r.at(7_500);
    expect(r.fired.map((f) => f.text)).toEqual(['Tell me about a time you disagreed with your manager']);
  });

  it('fires a question spoken over two lines once, joined, after the second', () => {
    const r = replay();
    r.line('How would you design', 0, 1_500);
    r.line('a rate limiter for an API?', 2_500, 4_500);
    r.run(1_500, 10_000);
    expect(r.fired).toEqual([{ text: 'How would you design a rate limiter for an API?', time_ms: 0, speaker: 'Them', end_ms: 4_500 }]);
    expect(r.reports[0].fired_ms).toBe(5_500);
  });

  it('fires a second question soon after the first only after a statement came between', () => {
    const r = replay();
    r.line('How did you handle the database migration?', 0, 3_000);
    r.run(3_000, 4_000);
    // Right after: no statement between, a different question: dropped.
    r.line('What tools did you use for the monitoring?', 8_000, 11_000);
    r.run(11_000, 13_000);
    expect(r.fired.map((f) => f.time_ms)).toEqual([0]);
    // The user answers with a statement; the next question fires.
    r.line('We moved everything over a weekend with a dual write setup', 13_000, 16_000, 'mic');
    r.line('And how did you test the rollback plan itself?', 17_000, 20_000);
    r.run(20_000, 22_000);
    expect(r.fired.map((f) => f.time_ms)).toEqual([0, 17_000]);
  });

  it('fires a different question once the 15 s turn window has passed, statement or not', () => {
    const r = replay();
    r.line('How did you handle the database migration?', 0, 3_000);
    r.run(3_000, 4_000);
    r.line('What tools did you use for the monitoring?', 18_000, 21_000);
    r.run(21_000, 22_000);
    expect(r.fired.map((f) => f.time_ms)).toEqual([0, 18_000]);
  });

  it('drops an echo of the question just fired even when the classifier calls it a question', () => {
    const r = replay();
    const a = r.line('How did you scale the payment service?', 0, 3_000);
    r.judge(a, Q, 3_100);
    r.run(3_100, 3_200);
    const b = r.line('scale the payment service', 6_000, 8_000);
    r.judge(b, Q, 8_100);
    r.run(8_100, 12_000);
    expect(r.fired.map((f) => f.text)).toEqual(['How did you scale the payment service?']);
  });

  it('never fires a question similar to one fired in the last minute', () => {
    const r = replay();
    r.line('How did you scale the payment service?', 0, 3_000);
    r.run(3_000, 4_000);
    r.line('I scaled it by splitting the ledger into shards by merchant id', 5_000, 12_000, 'mic');
    r.line('Sorry, how did you scale the payment service again?', 20_000, 23_000);
    r.run(23_000, 30_000);
    expect(r.fired).toHaveLength(1);
  });

  it('holds a near second question for the cool-down when the classifier says question', () => {
    const r = replay();
    const a = r.line('How did you handle the database migration?', 0, 3_000);
    r.judge(a, Q, 3_100);
    r.run(3_100, 3_200);
    expect(r.fired).toHaveLength(1);
    // The first fired at its line's end (its verdict made it wait 0); the second 5 s later.
    const firedAt = 3_000;
    // More than 2 s after the first ended, so not a continuation of it.
    const b = r.line('What tools did you use for the monitoring?', 5_100, 7_000);
    r.judge(b, Q, 7_100);
    r.run(7_100, firedAt + 4_900);
    expect(r.fired).toHaveLength(1);
    r.run(firedAt + 5_000, firedAt + 5_100);
    expect(r.fired.map((f) => f.text)).toEqual([
      'How did you handle the database migration?',
      'What tools did you use for the monitoring?',
    ]);
    expect(r.reports[1]).toMatchObject({ held_by: 'cooldown', jev: true });
  });

  it('drops a near second question the classifier did not call a question', () => {
    const r = replay();
    const a = r.line('How did you handle the database migration?', 0, 3_000);
    r.judge(a, Q, 3_100);
    r.run(3_100, 3_200);
    const b = r.line('What tools did you use for the monitoring?', 5_100, 7_000);
    r.judge(b, NOT, 7_100);
    r.run(7_100, 15_000);
    expect(r.fired).toHaveLength(1);
  });

  it('re-fires a confirmed question with a line that goes straight on asking', () => {
    const r = replay();
    const a = r.line('How did you handle the database migration?', 0, 3_000);
    r.judge(a, Q, 3_100);
    const b = r.line('What tools did you use for the monitoring?', 3_400, 5_000);
    r.judge(b, Q, 5_100);
    r.run(5_100, 7_000);
    expect(r.fired.map((f) => f.text)).toEqual([
      'How did you handle the database migration?',
      'How did you handle the database migration? What tools did you use for the monitoring?',
    ]);
    expect(r.reports[1].again).toBe(true);
  });

  it('holds a candidate for its own verdict while it is expected, at most the margin', () => {
    const r = replay();
    const l = { stream: 'system', start_ms: 0, end_ms: 3_000, text: 'How did you handle the database migration?', who: 'Them' };
    r.at(3_000);
    r.d.expect(l);
    r.fired.push(...r.d.push(l));
    r.run(3_000, 3_900);
    expect(r.fired).toEqual([]);
    // The verdict never comes: the expectation lapses and the text test decides.
    r.run(4_000, 4_100);
    expect(r.fired).toHaveLength(1);
    expect(r.reports[0].held_by).toBe('own verdict');
  });

  it('drops a candidate the classifier says is no question', () => {
    const r = replay();
    const l = { stream: 'system', start_ms: 0, end_ms: 3_000, text: 'How did you handle the database migration?', who: 'Them' };
    r.at(3_000);
    r.d.expect(l);
    r.fired.push(...r.d.push(l));
    r.judge(l, NOT, 3_500);
    r.run(3_500, 10_000);
    expect(r.fired).toEqual([]);
  });

  it('fires from a partial at once and again with the final text when it adds words', () => {
    const r = replay();
    r.partial("What's your biggest weakness? I mean", 0, 2_500);
    expect(r.fired.map((f) => f.text)).toEqual(["What's your biggest weakness?"]);
    r.line("What's your biggest weakness when you work in large distributed teams? I mean", 0, 4_000);
    r.run(4_000, 5_000);
    expect(r.fired.map((f) => f.text)).toEqual([
      "What's your biggest weakness?",
      "What's your biggest weakness when you work in large distributed teams?",
    ]);
    expect(r.reports[1].again).toBe(true);
  });

  it('does not fire again when the final text adds nothing', () => {
    const r = replay();
    r.partial("What's your biggest weakness? I mean", 0, 2_500);
    r.line("What's your biggest weakness? I mean it.", 0, 3_500);
    r.run(3_500, 10_000);
    expect(r.fired).toHaveLength(1);
  });

  it('holds a question without "?" while the other side goes on in lower case', () => {
    const r = replay();
    r.line('Tell me about a time you disagreed with your manager', 0, 3_000);
    r.partial('and how you', 3_200, 3_300);
    r.run(3_300, 9_000);
    expect(r.fired).toEqual([]);
    r.partial('Yeah, so', 9_100, 9_200);
    expect(r.fired.map((f) => f.text)).toEqual(['Tell me about a time you disagreed with your manager']);
    expect(r.reports[0].held_by).toBe('partial hold');
  });

  it('lets the partial hold lapse after 12 s', () => {
    const r = replay();
    r.line('Tell me about a time you disagreed with your manager', 0, 3_000);
    r.partial('and how you', 3_200, 3_300);
    r.run(3_300, 15_100);
    expect(r.fired).toEqual([]);
    r.run(15_200, 15_300);
    expect(r.fired).toHaveLength(1);
  });

  it('ignores the user\'s own lines and partials as questions', () => {
    const r = replay();
    r.line('How would you design a rate limiter for an API?', 0, 3_000, 'mic');
    r.run(3_000, 8_000);
    expect(r.fired).toEqual([]);
  });

  it('builds the classifier\'s arguments from the last six lines and the recent question', () => {
    const r = replay();
    for (let i = 0; i < 8; i++) r.line(`line number ${i} of the talk`, i * 1_000, i * 1_000 + 900);
    const q = r.line('How did you handle the database migration?', 9_000, 11_000);
    r.run(11_000, 12_000);
    r.at(12_500);
    const args = r.d.classifyArgs(q);
    expect(args.recent.map((x) => x.text)).toEqual([
      'line number 3 of the talk',
      'line number 4 of the talk',
      'line number 5 of the talk',
      'line number 6 of the talk',
      'line number 7 of the talk',
      'How did you handle the database migration?',
    ]);
    expect(args.recent[0].speaker).toBe('interviewer');
    expect(args.previousQuestion).toBe('How did you handle the database migration?');
    expect(args.at).toEqual({ lineStartMs: 9_000, lineEndMs: 11_000, sentMs: 12_500 });
    r.at(80_000);
    expect(r.d.classifyArgs(q).previousQuestion).toBeNull();
  });
});
