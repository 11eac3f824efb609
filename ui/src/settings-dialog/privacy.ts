// What leaves the computer, as the Privacy page and the Cloud card list it, and the small rules
// of the Privacy, AI apps and feedback views.
import type { Settings } from '../app/settings/schema';
import { joinAnd } from '../common/combo';

export const CLOUD_STOPS = ['Polish', 'Summaries and to-dos', 'Ask', 'Live Answers', 'Screen analysis'];
export const CLOUD_KEEPS = ['Dictation', 'Recording and transcripts', 'Local tidy-up', 'Styles', 'Snippets', 'Knowledge search'];

type PrivacyInputs = Pick<
  Settings,
  'keepAudio' | 'dictationHistory' | 'historyDays' | 'cloudPolish' | 'cloudPolishSelection' | 'answersSource' | 'answersAlwaysOn' | 'shareAnalytics'
>;

export function staysOnComputer(s: PrivacyInputs, answers: boolean): string[] {
  const out = [
    'Meetings: transcripts, generated notes, My notes and speaker names',
    'Dictation snippets, style and dictionary',
    'Dictation stats: words, speaking time and dictations per day, no text, kept until Delete all',
  ];
  if (answers)
    out.push('Answers from your recordings, saved with each note', 'Knowledge base: your documents and their passages');
  if (s.keepAudio)
    out.push(
      'Each recording’s audio, deleted after 7 days, including a session with no transcript, such as a prepared meeting stopped before anyone spoke',
    );
  if (s.dictationHistory) {
    const period = s.historyDays < 0 ? 'kept until you delete it' : `${s.historyDays} days`;
    out.push(`Dictation history (text only, ${period})`);
  }
  return out;
}

export function processedNotStored(s: PrivacyInputs, answers: boolean): string[] {
  const out = [
    'Meetings recorded with Cloud: the transcript with speaker names, bookmarks, My notes and related open to-dos, for cleanup and the summary',
    'Ask anything: your question with the note’s transcript, summary and open to-dos or, across meetings, the best-matching passages from Cloud meetings and Knowledge documents, when you ask',
    'To-dos Focus: your open to-dos from Cloud meetings, when you first open To-dos each day and after each meeting',
  ];
  if (answers) {
    const ka = 'plus matching knowledge-base passages and the recent transcript on cloud notes (Knowledge + AI)';
    const ai = 'plus the recent transcript (AI only, cloud notes only)';
    const [first, second] = s.answersSource === 'ai_only' ? [ai, ka] : [ka, ai];
    const when = s.answersAlwaysOn ? 'during every recording' : 'when you turn it on in a recording';
    out.push(
      `Answers: each question ${first} or ${second}, and the last 60 s of transcript when you press ⚡ (cloud notes only), as text, with your Answer instructions if you set them, ${when}`,
      'Screen analysis: the screen captures you take in the Answers panel, only when you press Analyze; processed, not stored',
    );
  }
  if (s.cloudPolish) out.push('Dictated text you Polish (every dictation with Auto-polish)');
  if (s.cloudPolishSelection)
    out.push('Text you select, when you press the Polish selected text shortcut; processed, not stored');
  return out;
}

// `analytics`: whether the build has an analytics project key; without one nothing of the kind
// is sent, not even the feature check.
export function savedOrSent(s: PrivacyInputs, analytics: boolean): string[] {
  const usage = !analytics
    ? []
    : [
        s.shareAnalytics
          ? 'Usage analytics: app opens, the features you use and, if you answer it, how you heard about Quill (one fixed choice), with counts and timings (a recording’s length, a dictation’s word count), linked to your account when signed in; never the text, titles, names or files'
          : 'Feature check: your account id, so Quill can check which features are on for your account; no usage events',
      ];
  return [
    ...usage,
    'Error reports: what failed, app version and system, linked to your account',
    'Shared notes: the notes you share by link, with the meeting title, date and the name you chose to show, until you revoke them (12 months at most)',
  ];
}

// What still goes out with Cloud disabled, under the Cloud card: sign-in always; updates only
// where the build checks for them, analytics only where it has a project key. Error reports are
// never sent while Cloud is off, so they aren't named.
export function stillConnects(build: { updates: boolean; analytics: boolean }): string {
  const parts = ['Sign-in', ...(build.updates ? ['updates'] : []), ...(build.analytics ? ['analytics'] : [])];
  const line =
    parts.length === 1
      ? 'Sign-in still connects with Cloud disabled, with none of your words in it.'
      : `${joinAnd(parts)} still connect with Cloud disabled, with none of your words in them.`;
  return build.analytics ? `${line} Analytics has its own switch in Settings › Privacy.` : line;
}

// The microphone line from the two names the core answered (none when it found none or failed).
export function micLine(meetings: string | null, dictation: string | null): string {
  if (!meetings && !dictation) return 'No microphone found.';
  if (meetings && dictation)
    return meetings === dictation
      ? `Quill records from ${meetings}.`
      : `Quill records Notes from ${meetings} and dictation from ${dictation}.`;
  if (dictation) return `Quill records dictation from ${dictation}. No microphone found for Notes.`;
  return `Quill records Notes from ${meetings}. No microphone found for dictation.`;
}

// The analytics switch's line; a build without a project key sends nothing, so its switch stays
// off and says why.
export function analyticsLine(hasKey: boolean): string {
  return hasKey
    ? 'Which features you use, with counts and timings. Never your text, titles, names or files. Off: no usage events. Quill still checks which features are on for your account.'
    : 'This build sends no usage analytics and checks no features: it was made without an analytics key.';
}

export const FEEDBACK_LIMIT = 2000;
const grouped = (n: number) => n.toLocaleString('en-US');

// The feedback counter: code points after trimming white space at both ends.
export function feedbackCount(text: string): { length: number; counter: string; sendable: boolean } {
  const length = Array.from(text.trim()).length;
  const over = length - FEEDBACK_LIMIT;
  const counter = `${over > 0 ? `Too long by ${grouped(over)} · ` : ''}${grouped(length)} / ${grouped(FEEDBACK_LIMIT)}`;
  return { length, counter, sendable: length > 0 && over <= 0 };
}

// The AI apps switch. `quill --mcp` names it when it refuses a tool call while the switch is off;
// src/mcp/gate_test.cpp holds its refusal to this text, as written here on one line.
export const AI_APPS_SWITCH = 'Let AI apps read my meetings and tick off my to-dos';

export interface AiAppStatus {
  app: string;
  name: string;
  installed: boolean;
  added: boolean;
  extension?: boolean;
}

export type AiAppAction = 'install' | 'remove';

// One application's row: its note and at most one button.
export function aiAppRow(
  s: AiAppStatus,
  openedThisVisit: boolean,
): { note: string; button: { label: string; action: AiAppAction } | null } {
  if (!s.installed) return { note: `${s.name} isn't installed. Get it from ${VENDOR_PAGES[s.app] ?? 'its maker'}.`, button: null };
  if (s.app === 'cursor')
    return s.added
      ? { note: 'Added', button: { label: 'Remove', action: 'remove' } }
      : { note: '', button: { label: 'Add to Cursor', action: 'install' } };
  if (s.extension)
    return s.added
      ? {
          note: 'Added to Claude. You also have an older entry from the config file.',
          button: { label: 'Remove older entry', action: 'remove' },
        }
      : { note: 'Added. To remove it, open Claude › Settings › Extensions.', button: null };
  if (s.added) return { note: 'Added the old way', button: { label: 'Replace with the one-click version', action: 'install' } };
  return { note: openedThisVisit ? 'Opened in Claude. Click Install there.' : '', button: { label: 'Add to Claude', action: 'install' } };
}

export const VENDOR_PAGES: Record<string, string> = {
  claude: 'claude.ai/download',
  cursor: 'cursor.com/downloads',
};

export function readAiApps(raw: unknown): AiAppStatus[] {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((r) =>
    typeof r === 'object' && r !== null && typeof r.app === 'string'
      ? [
          {
            app: r.app,
            name: typeof r.name === 'string' ? r.name : r.app,
            installed: r.installed === true,
            added: r.added === true,
            extension: r.extension === true,
          },
        ]
      : [],
  );
}
