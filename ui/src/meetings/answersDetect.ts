// Live question detection: watches the other side's lines and partial and decides when they
// asked a question worth answering. It waits a little before firing, so a question spoken over
// several lines fires once and whole, and avoids firing twice for the same question. When the
// classifier is in use its verdicts are combined with the text test. All times are recorded
// milliseconds; "now" comes from the injected clock (the latest status time), never the wall.
import {
  echo,
  incomplete,
  isCutOff,
  isQuestion,
  isReplyOpener,
  isStrong,
  newWords,
  questionWithConnector,
  similar,
  tidy,
  trailingQuestions,
  waitFor,
  words,
} from './answersText';

export interface DLine {
  stream: string;
  start_ms: number;
  end_ms: number;
  text: string;
  who?: string;
}

export interface Verdict {
  question: boolean;
  asks: number;
  kind: string;
  same: number;
}

export interface FiredQuestion {
  text: string;
  time_ms: number;
  speaker: string;
  end_ms: number;
}

export interface FireReport {
  end_ms: number;
  fired_ms: number;
  wait_ms: number;
  held_by: string | null;
  held_ms: number | null;
  jev: boolean;
  again: boolean;
}

interface Speech {
  start_ms: number;
  marks: number;
  text: string;
}

interface Candidate {
  text: string;
  time_ms: number;
  speaker: string;
  end_ms: number;
  at: number;
  wait: number;
  again?: boolean;
  hold?: number;
  whole?: boolean;
  speech?: Speech;
  verdict?: Verdict;
  speech_ms?: number;
  base?: { text: string; end_ms: number };
}

interface FiredEntry {
  text: string;
  at: number;
  time_ms: number;
  end_ms: number;
  again: boolean;
  confirmed: boolean;
  speech_ms?: number;
}

export const TURN_MS = 15_000;
export const FOLLOW_GAP_MS = 2_000;
export const PARTIAL_HOLD_MS = 12_000;
export const HISTORY_MS = 60_000;
export const COOLDOWN_MS = 5_000;
export const SPEECH_SPLIT_MS = 1_000;
export const EXPECT_MS = 1_000;
export const OVERLAP_MS = 1_000;
export const RECENT_SENT = 6;

const ends = (t: string) => t.trim().endsWith('?');
const positive = (c: Candidate | null | undefined) => !!c?.verdict?.question;
const lineKey = (l: DLine) => `${l.start_ms}:${l.end_ms}`;
const INTERVIEW: Verdict = { question: true, asks: 1, kind: 'interview question', same: 0 };

export interface DetectorDeps {
  now(): number;
  // Each firing, as "log_question_fired" wants it.
  report?(r: FireReport): void;
  log?(message: string): void;
}

export class QuestionDetector {
  private cand: Candidate | null = null;
  private deferred: Candidate | null = null;
  private fired: FiredEntry[] = [];
  private expected = new Map<string, { line: DLine; deadline: number }>();
  private recent: DLine[] = [];
  private heard: DLine[] = [];
  private statements: number[] = [];
  private reply: DLine[] = [];
  private leadStart: number | null = null;
  private flowEnd: number | null = null;
  private lastEnd: number | null = null;
  private lastText = '';
  private newest: { end_ms: number; at: number } | null = null;
  private firedEnd = -Infinity;
  private firedSpeech: Speech | null = null;
  private speechSoFar = '';
  private holdLog: { reason: string; since: number } | null = null;
  private others: DLine[] = [];

  constructor(private deps: DetectorDeps) {}

  // ---- what the driver asks --------------------------------------------------------------

  expect(line: DLine) {
    this.expected.set(lineKey(line), { line, deadline: this.deps.now() + EXPECT_MS });
  }

  // Arguments of "classify_question" for a line (or a partial, `partial` true).
  classifyArgs(line: DLine, partial = false) {
    const now = this.deps.now();
    const base = partial ? [...this.others, line] : this.others.filter((l) => l.start_ms <= line.start_ms);
    const last = this.fired[this.fired.length - 1];
    return {
      recent: base.slice(-RECENT_SENT).map((l) => ({ speaker: 'interviewer', text: l.text })),
      previousQuestion: last && now - last.at < HISTORY_MS ? last.text : null,
      at: { lineStartMs: line.start_ms, lineEndMs: line.end_ms, sentMs: now },
    };
  }

  // ---- ticks -----------------------------------------------------------------------------

  tick(): FiredQuestion[] {
    const now = this.deps.now();
    for (const [k, e] of this.expected) if (e.deadline < now) this.expected.delete(k);
    const out: FiredQuestion[] = [];
    this.tryDeferred(now, out);
    this.tryCandidate(now, out);
    this.tryDeferred(now, out);
    return out;
  }

  private tryDeferred(now: number, out: FiredQuestion[]) {
    const d = this.deferred;
    if (!d || now - d.at < d.wait) return;
    const saved = this.cand;
    this.deferred = null;
    this.cand = d;
    this.tryCandidate(now, out);
    if (this.cand === d) this.deferred = d;
    this.cand = saved;
  }

  private heldBy(c: Candidate, now: number): string | null {
    if (!(positive(c) && ends(c.text)) && c.wait !== 0) {
      for (const { line } of this.expected.values())
        if ((line.end_ms >= c.time_ms && line.start_ms <= c.end_ms) || line.start_ms === c.speech?.start_ms)
          return 'own verdict';
    }
    if (c.hold !== undefined && now - c.hold < PARTIAL_HOLD_MS) return 'partial hold';
    return null;
  }

  private tryCandidate(now: number, out: FiredQuestion[]) {
    const c = this.cand;
    if (!c || now - c.at < c.wait) return;
    const held = this.heldBy(c, now);
    if (held) {
      if (!this.holdLog) {
        this.holdLog = { reason: held, since: now };
        this.deps.log?.(`questions: held (${held})`);
      }
      return;
    }
    this.cand = null;
    this.firedEnd = Math.max(this.firedEnd, c.end_ms);
    const fireAt = c.at + c.wait;
    const last = this.fired[this.fired.length - 1];
    if (c.again && last) {
      this.fired[this.fired.length - 1] = { ...last, text: c.text, end_ms: c.end_ms, again: true, confirmed: last.confirmed || positive(c) };
      this.lastEnd = this.flowEnd = c.end_ms;
      this.lastText = c.text;
      this.emit(c, now, out, false);
      return;
    }
    if (last && fireAt - last.at < COOLDOWN_MS) {
      if (positive(c)) {
        if (!this.deferred) {
          this.deferred = { ...c, at: last.at, wait: COOLDOWN_MS };
          if (!this.holdLog) this.holdLog = { reason: 'cooldown', since: now };
        } else {
          this.cand = c;
        }
      }
      return;
    }
    if (c.verdict) {
      if (c.verdict.same >= 0.5) return this.drop('same');
      if (last && echo(c.text, last.text) && c.time_ms - last.end_ms < TURN_MS) return this.drop('echo');
    } else {
      if (
        last &&
        c.time_ms - last.end_ms < TURN_MS &&
        !this.statements.some((s) => s >= last.end_ms && s < c.time_ms) &&
        !opensWithStatement(c.text)
      )
        return this.drop('same turn');
      if (this.fired.some((f) => fireAt - f.at < HISTORY_MS && similar(c.text, f.text))) return this.drop('similar');
    }
    const entry: FiredEntry = {
      text: c.text,
      at: fireAt,
      time_ms: c.time_ms,
      end_ms: c.end_ms,
      again: false,
      confirmed: positive(c),
      speech_ms: c.speech_ms,
    };
    this.fired = [...this.fired.filter((f) => fireAt - f.at < HISTORY_MS), entry].slice(-5);
    this.emit(c, now, out, true);
  }

  // A dropped candidate says nothing; `why` names the rule for a reader of the code.
  private drop(_why: 'same' | 'echo' | 'same turn' | 'similar') {
    this.holdLog = null;
  }

  private emit(c: Candidate, now: number, out: FiredQuestion[], fresh: boolean) {
    this.lastEnd = this.flowEnd = c.end_ms;
    this.firedEnd = Math.max(this.firedEnd, c.end_ms);
    this.lastText = c.text;
    if (fresh) {
      this.firedSpeech = c.speech ?? null;
      this.speechSoFar = '';
    }
    this.recent = [];
    this.reply = [];
    this.leadStart = null;
    out.push({ text: tidy(c.text, positive(c)), time_ms: c.time_ms, speaker: c.speaker, end_ms: c.end_ms });
    const h = this.holdLog;
    this.holdLog = null;
    this.deps.report?.({
      end_ms: c.end_ms,
      fired_ms: now,
      wait_ms: c.wait,
      held_by: h?.reason ?? null,
      held_ms: h ? now - h.since : null,
      jev: positive(c),
      again: !!c.again,
    });
  }

  // ---- final lines -----------------------------------------------------------------------

  push(line: DLine): FiredQuestion[] {
    const out: FiredQuestion[] = [];
    if (line.stream !== 'mic') this.others = [...this.others, line].slice(-RECENT_SENT * 2);
    const sp = this.firedSpeech;
    const last = this.fired[this.fired.length - 1];
    if (
      sp &&
      last &&
      line.stream !== 'mic' &&
      line.start_ms >= sp.start_ms &&
      (line.start_ms - sp.start_ms < SPEECH_SPLIT_MS || line.start_ms < last.end_ms)
    ) {
      const joined = this.speechSoFar ? `${this.speechSoFar} ${line.text}` : line.text;
      const marks = (joined.match(/\?/g) ?? []).length;
      if (marks < sp.marks) {
        this.speechSoFar = joined;
        this.add({ ...line, text: '' }, false, out, true);
        return out;
      }
      this.firedSpeech = null;
      this.speechSoFar = '';
      let cut = -1;
      for (let i = 0; i < sp.marks; i++) cut = joined.indexOf('?', cut + 1);
      const part = joined.slice(0, cut + 1);
      out.push(...this.tick());
      if ((!this.cand || this.cand.speech?.start_ms === sp.start_ms) && newWords(trailingQuestions(part), last.text) >= 2) {
        this.cand = {
          text: part,
          time_ms: last.time_ms,
          speaker: line.who ?? 'Them',
          end_ms: line.end_ms,
          at: this.deps.now(),
          wait: 0,
          again: true,
          verdict: last.confirmed ? INTERVIEW : undefined,
        };
      }
      const rest = joined.slice(cut + 1).trim();
      if (!rest) {
        this.add({ ...line, text: '' }, false, out, true);
        return out;
      }
      line = { ...line, text: rest, start_ms: Math.max(line.start_ms, this.firedEnd) };
    }
    this.add(line, false, out);
    return out;
  }

  // Steps shared by final lines and a partial's trial; `short` stops after the histories.
  private add(line: DLine, fromPartial: boolean, out: FiredQuestion[], short = false) {
    const clock = this.deps.now();
    const now = Math.max(clock, line.end_ms);
    out.push(...this.tickAt(now));
    let released = false;
    if (this.cand?.hold !== undefined && line.stream !== 'mic' && line.start_ms >= this.cand.hold) {
      this.cand = { ...this.cand, hold: undefined };
      released = true;
    }
    const text = line.text.trim();
    const n = words(text).length;
    if (line.stream !== 'mic') {
      this.heard = [...this.heard.filter((l) => line.end_ms - l.end_ms <= TURN_MS), line];
      if (this.flowEnd !== null && line.start_ms - this.flowEnd < FOLLOW_GAP_MS) this.flowEnd = Math.max(this.flowEnd, line.end_ms);
      if (n < 3 && this.lastEnd !== null && line.start_ms - this.lastEnd < FOLLOW_GAP_MS && line.end_ms > this.lastEnd)
        this.lastEnd = line.end_ms;
    }
    if (short || !text) return;
    if (n === 1 && text.length < 10) return;
    const asks = isQuestion(text);
    if (n >= 6 && !asks) this.statements = [...this.statements.filter((s) => line.start_ms - s <= HISTORY_MS), line.start_ms];
    if (line.stream === 'mic') return;

    // Recent lines since the last fired question, and whether this one carries on the last.
    this.newest = { end_ms: line.end_ms, at: clock };
    const prev = this.recent[this.recent.length - 1];
    this.recent = this.recent.filter((l) => line.end_ms - l.end_ms <= TURN_MS && l.end_ms > this.firedEnd);
    const continues = !!prev && (incomplete(prev.text) || (/^[a-z]/.test(text) && !isReplyOpener(text)));
    this.recent.push(line);

    // A statement right after a fired question is a reply, with the lines that continue it.
    if (!continues && line.end_ms > this.firedEnd && line.start_ms - this.firedEnd < FOLLOW_GAP_MS && !asks && n >= 6)
      this.reply = [line];
    else if (continues && prev && this.reply.includes(prev) && !/[.!?]\s+\S/.test(text)) this.reply.push(line);

    const c = this.cand;
    if (c?.again && continues) {
      const joined = `${c.text} ${text}`;
      if (isQuestion(joined)) this.cand = { ...c, text: joined, at: clock, wait: waitFor(text), end_ms: line.end_ms };
      return;
    }

    // A follow-up in lower case that finishes the question fired just before.
    const last = this.fired[this.fired.length - 1];
    if (
      !c &&
      last &&
      !last.again &&
      !ends(last.text) &&
      /^[a-z]/.test(text) &&
      n >= 4 &&
      line.start_ms - last.end_ms < TURN_MS &&
      (text.includes('?') || /\b(?:what|how|why|which|where|who)\b/i.test(text))
    ) {
      const between = this.heard.filter((l) => l !== line && l.start_ms >= last.end_ms && l.start_ms < line.start_ms);
      if (!between.some((l) => words(l.text).length >= 6)) {
        const joined = [last.text, ...between.map((l) => l.text), text].join(' ');
        if (isQuestion(joined)) {
          this.cand = { text: joined, time_ms: last.time_ms, speaker: line.who ?? 'Them', end_ms: line.end_ms, at: clock, wait: waitFor(text), again: true };
          this.statements = this.statements.filter((s) => s !== line.start_ms);
          return;
        }
      }
    }

    if (questionWithConnector(text)) this.leadStart = line.start_ms;

    let material: DLine[] =
      asks && !continues ? [line] : this.recent.filter((l) => this.leadStart === null || l.start_ms >= this.leadStart);
    const withReplies = material.map((l) => l.text).join(' ');
    if (!isStrong(withReplies)) material = material.filter((l) => !this.reply.includes(l) || l === line);
    if (!material.length) material = [line];

    if (c && positive(c) && !c.again) {
      if (
        line.end_ms > c.end_ms &&
        line.start_ms > c.end_ms - OVERLAP_MS &&
        line.start_ms - c.end_ms < FOLLOW_GAP_MS &&
        (asks || incomplete(c.text) || isCutOff(c.text))
      ) {
        this.cand = {
          ...c,
          text: `${c.text} ${text}`,
          at: clock,
          wait: waitFor(text),
          end_ms: line.end_ms,
          base: fromPartial ? { text: c.text, end_ms: c.end_ms } : c.base,
        };
      }
      return;
    }
    if (
      c &&
      !fromPartial &&
      c.speech?.start_ms === line.start_ms &&
      [...this.expected.values()].some((e) => e.line !== line && e.line.start_ms === line.start_ms)
    )
      return;
    if (c && !continues && !asks) return;

    const joined = material.map((l) => l.text.trim()).join(' ');
    if (!isQuestion(joined)) return;
    this.cand = {
      text: joined,
      time_ms: material[0].start_ms,
      speaker: line.who ?? 'Them',
      end_ms: line.end_ms,
      at: clock,
      wait: ends(text) && isQuestion(joined) ? 1_000 : 3_500,
      whole: released && continues ? true : undefined,
      verdict: c && material[0].start_ms <= c.time_ms ? c.verdict : undefined,
    };
  }

  private tickAt(now: number): FiredQuestion[] {
    const saved = this.deps.now;
    this.deps.now = () => now;
    try {
      return this.tick();
    } finally {
      this.deps.now = saved;
    }
  }

  // ---- the other side's partial ----------------------------------------------------------

  partial(line: DLine): FiredQuestion[] {
    const now = this.deps.now();
    const out = this.tick();
    if (line.stream === 'mic') return out;
    const text = line.text;
    const q = text.lastIndexOf('?');
    if (q >= 0) {
      const upTo = text.slice(0, q + 1);
      const asked = trailingQuestions(upTo);
      const span = Math.max(0, line.end_ms - line.start_ms);
      const from = upTo.lastIndexOf(asked);
      const trial: DLine = {
        ...line,
        text: asked,
        start_ms: line.start_ms + Math.round((span * Math.max(0, from)) / text.length),
        end_ms: line.start_ms + Math.round((span * (q + 1)) / text.length),
      };
      const before = this.cand;
      const saved = this.histories();
      this.add(trial, true, out);
      this.restore(saved);
      if (this.cand && this.cand !== before && this.cand.text !== before?.text) {
        this.cand = { ...this.cand, speech: { start_ms: line.start_ms, marks: (upTo.match(/\?/g) ?? []).length, text: upTo } };
        if (/\w/.test(text.slice(q + 1))) {
          this.cand.wait = 0;
          out.push(...this.tick());
        }
      }
      return out;
    }
    const c = this.cand;
    if (c && !ends(c.text)) {
      if (isReplyOpener(text)) {
        this.cand = { ...c, wait: 0, hold: undefined };
        out.push(...this.tick());
      } else if (
        /^[a-z]/.test(text.trim()) &&
        this.recent.filter((l) => l.start_ms > c.end_ms).every((l) => words(l.text).length < 6) &&
        c.hold === undefined &&
        !c.whole
      ) {
        this.cand = { ...c, hold: line.start_ms };
      }
    }
    void now;
    return out;
  }

  private histories() {
    return {
      recent: this.recent,
      heard: this.heard,
      statements: this.statements,
      reply: this.reply,
      leadStart: this.leadStart,
      flowEnd: this.flowEnd,
      lastEnd: this.lastEnd,
      newest: this.newest,
    };
  }

  private restore(h: ReturnType<QuestionDetector['histories']>) {
    Object.assign(this, h);
  }

  // ---- the classifier's verdict ----------------------------------------------------------

  judge(line: DLine, verdict: Verdict | null): FiredQuestion[] {
    const now = this.deps.now();
    this.expected.delete(lineKey(line));
    const last = this.fired[this.fired.length - 1];
    if (!verdict || line.stream === 'mic' || (last && line.end_ms < last.end_ms)) return this.tick();
    const text = line.text.trim();
    const strong = !ends(text) && !incomplete(text) && !isCutOff(text) && verdict.asks >= 0.9;
    const leaning = verdict.question || verdict.asks >= 0.4;
    const mayContinue = (t: string) => verdict.question || (verdict.asks >= 0.4 && !/[.?!]\s*$/.test(t));
    const byLine = verdict.question && strong ? 1_000 : waitFor(text);
    const between = (from: number) =>
      this.heard.filter((l) => l !== line && l.end_ms > from && l.start_ms < line.start_ms && l.end_ms <= line.start_ms + OVERLAP_MS);
    const c = this.cand;

    if (
      c &&
      positive(c) &&
      mayContinue(c.base?.text ?? c.text) &&
      line.end_ms > c.end_ms &&
      line.start_ms > c.end_ms - OVERLAP_MS &&
      line.start_ms - c.end_ms < FOLLOW_GAP_MS &&
      !c.text.includes(text)
    ) {
      this.cand = {
        ...c,
        text: [c.text, ...between(c.end_ms).map((l) => l.text), text].join(' '),
        at: this.newest?.at ?? now,
        wait: byLine,
        verdict: verdict.question ? verdict : c.verdict,
        end_ms: line.end_ms,
      };
      return this.tick();
    }
    const own = !!c && (c.end_ms === line.end_ms || c.speech?.start_ms === line.start_ms);
    const refire = (): Candidate => ({
      text: [last!.text, ...between(last!.end_ms).map((l) => l.text), text].join(' '),
      time_ms: last!.time_ms,
      speaker: line.who ?? 'Them',
      end_ms: line.end_ms,
      at: this.newest?.at ?? now,
      wait: strong ? 1_000 : waitFor(text),
      again: true,
      verdict,
      speech_ms: line.start_ms,
    });

    if (last && this.firedSpeech && this.firedSpeech.start_ms === line.start_ms) {
      if (verdict.question) {
        last.confirmed = true;
        const q = text.indexOf('?');
        const after = q >= 0 ? text.slice(q + 1).trim() : '';
        if (after && isQuestion(after) && !last.text.includes(after))
          this.cand = { text: `${last.text} ${after}`, time_ms: last.time_ms, speaker: line.who ?? 'Them', end_ms: line.end_ms, at: now, wait: waitFor(after), again: true, verdict };
      }
      return this.tick();
    }
    if (verdict.question && last && !last.confirmed && line.end_ms > last.end_ms && line.end_ms - last.end_ms <= OVERLAP_MS && line.end_ms > last.time_ms) {
      last.confirmed = true;
      return this.tick();
    }
    if (!(last && echo(text, last.text) && line.start_ms - last.end_ms < TURN_MS)) {
      if (!leaning && line.start_ms >= this.firedEnd) this.flowEnd = null;
      if (
        last &&
        verdict.question &&
        verdict.same >= 0.5 &&
        last.confirmed &&
        (!c || own) &&
        line.end_ms > last.end_ms &&
        this.flowEnd !== null &&
        this.flowEnd >= line.end_ms
      ) {
        this.lastEnd = line.end_ms;
        this.lastText = text;
        this.cand = refire();
        return this.tick();
      }
      if (last?.confirmed && this.lastEnd !== null && line.end_ms > this.lastEnd && line.start_ms - this.lastEnd < FOLLOW_GAP_MS) {
        if (!mayContinue(this.lastText)) this.lastEnd = null;
        else if (!verdict.question) {
          this.lastEnd = line.end_ms;
          this.lastText = text;
        } else if (!c || own) {
          this.cand = refire();
          return this.tick();
        }
      }
      if (own || this.newest?.end_ms === line.end_ms) {
        if (!verdict.question) {
          this.recent = this.recent.filter((l) => l.start_ms !== line.start_ms || l.end_ms !== line.end_ms);
          if (own && !positive(c)) this.cand = null;
        } else if (own && c) {
          this.cand = { ...c, verdict, wait: ends(c.text) ? 0 : strong ? 1_000 : c.wait };
        } else {
          this.cand = {
            text: c ? `${c.text} ${text}` : text,
            time_ms: c?.time_ms ?? line.start_ms,
            speaker: c?.speaker ?? line.who ?? 'Them',
            end_ms: line.end_ms,
            at: now,
            wait: ends(text) && !c ? 0 : strong ? 1_000 : waitFor(text),
            verdict,
          };
        }
      }
    }
    return this.tick();
  }
}

// Opens with a statement: a first sentence that starts with a capital, is no question, is
// complete and has 6 or more words.
function opensWithStatement(text: string): boolean {
  const first = text.trim().split(/(?<=[.!?])\s+/)[0] ?? '';
  return /^[A-Z]/.test(first) && !isQuestion(first) && !incomplete(first) && words(first).length >= 6;
}
