// The text tests of question detection: whether a line of the other side asks something, and
// the phrase lists that decide it. Pure functions of the text.

const W = String.raw`[\w'’-]+`;
const APOS = `['’]`;

// "lead": the start of the text, after a sentence mark, or after one of the openers below, each
// optionally followed by one further word.
const LEAD = String.raw`(?:^|[.,;:!?]\s*|\b(?:so|okay|now|let${APOS}?s|let us|can you|could you|would you|how would you|how do you|how to|want you to|like you to|you need to|you.ll need to)\s+)(?:${W}\s+)?`;
const BUILD = String.raw`(?:design|build|architect|implement)`;
const SYSTEMS = [
  'system', 'service', 'app', 'application', 'platform', 'api', 'store', 'tiktok', 'uber', 'twitter',
  'instagram', 'whatsapp', 'youtube', 'netflix', 'slack', 'zoom', 'dropbox', 'url shortener', 'chat',
  'notification', 'feed', 'cache', 'memcache', 'memcached', 'redis', 'queue', 'database', 'scheduler',
  'rate limiter', 'load balancer', 'search engine', 'file system', 'storage', 'messenger', 'payment',
  'parking', 'elevator', 'hotel', 'booking', 'ride.?sharing', 'food.?delivery', 'e.?commerce',
  'social.?network', 'news.?feed', 'web.?crawler', 'typeahead', 'autocomplete', 'video', 'streaming',
  'cdn', 'dns', 'key.?value', 'distributed', 'scalable',
].join('|');

const re = (s: string) => new RegExp(s, 'i');

const CUES: RegExp[] = [
  re(String.raw`\b(?:what|how|why|when|where|who|which)\b.{5,}`),
  re(String.raw`\b(?:can|could|do|did|have|are|would|will) you\b`),
  re(String.raw`\b(?:tell me|describe|explain|walk me through|give me an example|share a time|talk about|let${APOS}?s talk|let${APOS}?s discuss)\b`),
  re(String.raw`\b(?:your (?:views|thoughts|opinion|experience|approach)|curious to (?:hear|know)|what do you think)\b`),
  re(String.raw`${LEAD}${BUILD}\s+(?:a\s+)?${W}`),
  re(String.raw`\b(?:find|solve|calculate|determine|prove|derive|compute|evaluate|write a|code a)\b`),
  re(String.raw`(?:^|[.!?]\s+)given\b.{10,}`),
  /\?/,
];

const STRONG: RegExp[] = [
  re(String.raw`\b(?:tell me|describe|explain|walk me through|give me an example|share a time)\b`),
  re(String.raw`\bme about a time\b`),
  re(String.raw`${LEAD}show that\b`),
  re(String.raw`\binterview question\b.{10,}`),
  re(String.raw`${LEAD}${BUILD}\b.*\b(?:${SYSTEMS})\b`),
  re(String.raw`\bthe question\b.{5,}\b(?:is|will be|we${APOS}ll)\b`),
  re(String.raw`\b(?:what are your|what is your|what${APOS}s your|what was your|what were your)\b.{5,}`),
  re(String.raw`\bwhy (?:are you|do you|did you|should we)\b`),
  re(String.raw`\bhow (?:do|did|would|have|might|could|can|will) you\b`),
  re(String.raw`\bwhere do you see yourself\b`),
];

// The first two only at the start of a text shorter than 50 characters.
const SMALL_TALK_ANCHORED: RegExp[] = [
  re(String.raw`^(?:got it|thank you|thanks|okay|cool|right|sure|yeah|yes|no|absolutely|perfect|great|good|nice|alright|awesome|wonderful|excellent|fair enough|makes sense|exactly)\b`),
  re(String.raw`^(?:i see|i understand|that makes sense|interesting|fair enough|noted|correct|mm-hmm|mhm|uh-huh)\b`),
];
const SMALL_TALK: RegExp[] = [
  re(String.raw`\b(?:are you ready|ready to (?:begin|start|go)|shall we (?:begin|start|get started)|can you hear me|do you hear me|are you there|can you see me|is (?:this|that) working|let${APOS}?s (?:begin|start|get started)|we can (?:begin|start)|let me (?:begin|start)|here we go|all set)\b`),
  re(String.raw`\b(?:welcome to (?:your|the|this)|thank(?:s| you) for (?:joining|coming|being here)|nice to meet you|good to (?:meet|see) you|how are you (?:doing|today)|glad you could (?:make it|join))\b`),
  re(String.raw`\b(?:before we (?:begin|start|get started)|let me introduce|i${APOS}ll be your interviewer|my name is)\b`),
  re(String.raw`\b(?:basically|essentially) (?:what|how|the way) (?:we|it|this|that|the)\b`),
  re(String.raw`\b(?:sounds? good|does that make sense|does that work)\??\s*$`),
  re(String.raw`\bany (?:other |more )?questions(?: (?:so far|for me|on that))?\??\s*$`),
  re(String.raw`\b(?:is that how i|did you know that|you know what i mean)\b`),
  /, right\?/i,
];

const NARRATIVE = re(
  String.raw`^\s*(?:we|i|they|it|that|which|the team|our team|(?:the|our) ${W} team)\s+(?:was|wasn${APOS}t|were|are|had to|had|needed to|could|would|will|used to|have been|kind of|just)\b.{3,}`,
);
const ADDRESSED = /\b(?:you|your|yours|yourself)\b/i;

// "(another|a) meeting" is read together with its verb, so "tell me about a meeting where…"
// stays a question.
const STATEMENTS: RegExp[] = [
  re(String.raw`\b(?:we|our team|they|the team)\s+(?:were|are|had to|needed to|could|would|used to|have been)\b.{10,}`),
  re(String.raw`\bso\s+(?:we|our team|the team|what we do|the way|how it works)\b.{20,}`),
  re(String.raw`\b(?:(?:lovely|nice|great|good) talking|(?:nice|great|lovely) meeting)\b`),
  re(String.raw`\b(?:i have to (?:jump|run|go|head)|i${APOS}ve got to go|i have got to go|(?:got|have) (?:another|a) meeting|let${APOS}s wrap|that${APOS}s all the time)\b`),
  re(String.raw`\bit was (?:great|lovely|nice|good) (?:chatting|speaking|talking)\b`),
];

const DANGLING_CONNECTOR = re(String.raw`\b(?:and|but|or|so|because|kind of|sort of|like)\s*$`);
const DANGLING_REPHRASE = re(
  String.raw`\b(?:or maybe better said|maybe better said|or maybe|better put|put another way|in other words|i mean|or rather|let me rephrase(?: that)?)[\s,.?\-–—…]*$`,
);
const DANGLING_WORD = re(
  String.raw`\b(?:the|a|an|my|your|our|their|in this|of this|on this|for this|tell me|can you|could you|would you|about|between|of|for|to|from|with|into|on|in|at|by|over|a little|a bit)\s*$`,
);

const ANNOUNCEMENT = new RegExp(
  String.raw`\b(?:i${APOS}m going to|i${APOS}m gonna|i am going to|i${APOS}ll|i will|let me)\s+(?:${W}\s+){0,3}?(?:talk about|explain|describe|get into|go over|walk through|walk you through)\b`,
  'gi',
);

const LEAD_INS: RegExp[] = [
  re(String.raw`\bthe question (?:is|will be|that we${APOS}ll be doing is)\b[:,]?`),
  re(String.raw`\binterview question(?: number ${W})?\s*(?:is\b|:)`),
  re(String.raw`\bnext question(?: is\b|:)`),
  re(String.raw`\blet me ask you\s*[,:]`),
  re(String.raw`\bi(?:${APOS}d| would) like to ask\s*[,:]`),
];

const REPLY_OPENER = /^(?:yeah|yes|yep|sure|okay|ok|right|absolutely|no)[,.]/i;
const CUT_OFF = re(
  String.raw`\b(?:do|does|did|are|were|is|was|have|has|had|will|should|shall|can|could|would|might)\s+(?:you|we|they)\W*$`,
);

export function words(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

export function isStrong(text: string): boolean {
  return STRONG.some((r) => r.test(text));
}

export function isSmallTalk(text: string): boolean {
  if (text.length < 50 && SMALL_TALK_ANCHORED.some((r) => r.test(text))) return true;
  return SMALL_TALK.some((r) => r.test(text));
}

export function isStatement(text: string): boolean {
  return STATEMENTS.some((r) => r.test(text));
}

export function incomplete(text: string): boolean {
  const t = text.trimEnd();
  return DANGLING_CONNECTOR.test(t) || DANGLING_REPHRASE.test(t) || DANGLING_WORD.test(t);
}

export function isReplyOpener(text: string): boolean {
  return REPLY_OPENER.test(text.trim());
}

export function isCutOff(text: string): boolean {
  return CUT_OFF.test(text.trim());
}

function lastSentence(text: string): string {
  const parts = text.split(/[.!]\s+/);
  return parts[parts.length - 1];
}

export function cueCount(text: string): number {
  return CUES.filter((r) => r.test(text)).length;
}

export function isQuestion(input: string): boolean {
  let t = input.trim();
  const rest = t.replace(ANNOUNCEMENT, '').replace(/\s+/g, ' ').trim();
  if (rest !== t.replace(/\s+/g, ' ')) {
    if (!isStrong(rest) || rest.length < 10 || incomplete(rest)) return false;
    t = rest;
  }
  const last = lastSentence(t);
  if (!t.includes('?') && NARRATIVE.test(last) && !ADDRESSED.test(t.replace(/\byou know\b/gi, ''))) return false;
  if (isStatement(t)) return false;
  if (isStrong(t)) return true;
  if (isSmallTalk(t)) return false;
  if (t.includes('?') && t.length >= 25) return true;
  if (t.length < 25 || /\b(?:is|are) when (?:you|we)\b/i.test(t)) return false;
  if (!CUES.some((r) => r.test(last)) || words(t).length < 4) return false;
  return cueCount(t) >= 2;
}

// A question followed by a dangling connector ("…the service, and").
export function questionWithConnector(text: string): boolean {
  const t = text.trimEnd();
  for (const r of [DANGLING_CONNECTOR, DANGLING_REPHRASE]) {
    const m = r.exec(t);
    if (m) return isQuestion(t.slice(0, m.index));
  }
  return false;
}

function sentences(text: string, marks: RegExp): string[] {
  return text.split(marks).map((s) => s.trim()).filter(Boolean);
}

// The questions at the end of a text: up to its last "?", the last sentence and every sentence
// before it that also asks or is unfinished.
export function trailingQuestions(text: string): string {
  const at = text.lastIndexOf('?');
  if (at < 0) return text.trim();
  const parts = sentences(text.slice(0, at + 1), /(?<=[.!?])\s+/);
  let from = parts.length - 1;
  while (from > 0 && (parts[from - 1].endsWith('?') || incomplete(parts[from - 1]))) from--;
  return parts.slice(from).join(' ');
}

function plainWords(text: string, min = 0): string[] {
  return (text.toLowerCase().match(/[a-z0-9']+/g) ?? []).filter((w) => w.length > min);
}

// Most of a fired question's words come back in the new text.
export function similar(text: string, fired: string): boolean {
  const want = new Set(plainWords(fired, 2));
  if (!want.size) return false;
  const have = new Set(plainWords(text));
  let n = 0;
  for (const w of want) if (have.has(w)) n++;
  return n / want.size >= 0.6;
}

// The new text only repeats part of a fired question.
export function echo(text: string, fired: string): boolean {
  if (text.includes('?')) return false;
  const said = text.toLowerCase().match(/[a-z']+/g) ?? [];
  const firedWords = new Set(fired.toLowerCase().match(/[a-z']+/g) ?? []);
  if (!said.length || said.length >= firedWords.size) return false;
  return said.filter((w) => firedWords.has(w)).length / said.length >= 0.75;
}

// Words of `text` (longer than 1 character) that `than` lacks.
export function newWords(text: string, than: string): number {
  const have = new Set(plainWords(than));
  return new Set(plainWords(text).filter((w) => !have.has(w))).size;
}

function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The question as handed to the panel: lead-ins cut, repeated offers split, trailing chatter
// dropped; one a classifier confirmed is only trimmed and capitalised.
export function tidy(input: string, confirmed: boolean): string {
  let t = input.trim();
  if (confirmed) return capitalise(t);
  for (const r of LEAD_INS) {
    const m = r.exec(t);
    if (!m) continue;
    const after = t.slice(m.index + m[0].length).trim();
    if (after.length >= 10) {
      t = after;
      break;
    }
  }
  if (!t.includes('?')) {
    const m = /\byour (\S+) (\S+)\b/i.exec(t);
    if (m) {
      const mine = new RegExp(String.raw`\bmy ${m[1].replace(/\W/g, '\\$&')} ${m[2].replace(/\W/g, '\\$&')}\b`, 'i');
      const hit = mine.exec(t.slice(m.index + m[0].length));
      if (hit) {
        const at = m.index + m[0].length + hit.index;
        t = `${t.slice(0, at).replace(/[.,;:!\s]+$/, '')}? ${t.slice(at)}`;
      }
    }
  }
  const q = t.lastIndexOf('?');
  if (q >= 0) {
    const after = t.slice(q + 1).trim();
    if (after && !isQuestion(after)) t = trailingQuestions(t);
  }
  if (t.length > 200) {
    const parts = sentences(t, /(?<=[.!])\s+/);
    for (let i = parts.length - 1; i >= 0; i--) {
      const tail = parts.slice(i).join(' ');
      if (isQuestion(tail)) {
        t = tail;
        break;
      }
    }
  }
  t = t.replace(/\.\s*(?:here we go|let's begin|let's start|let's get started|all set|okay|go ahead)\.?\s*$/i, '.');
  t = t.trim().replace(/^[,;:\s]+/, '');
  return capitalise(t);
}

// How long a candidate waits after its last change before it may fire.
export function waitFor(text: string): number {
  return text.trim().endsWith('?') && isQuestion(text) ? 1_000 : 3_500;
}
