// The sign-in screens' fixed texts: the sentence shown for a core error, the line under the
// dialog's title for each reason, and the filter of the code field.

export type Reason =
  | 'cloudPolish'
  | 'meeting'
  | 'quickNote'
  | 'liveAnswers'
  | 'notes'
  | 'share'
  | 'account'
  | 'dictation'
  | 'delete'
  | 'firstRun';

export const REASON_LINES: Record<Reason, string | null> = {
  cloudPolish: 'Cleaner dictation, with filler words and spoken corrections fixed.',
  meeting: 'Notes, a summary and to-dos from every call.',
  quickNote: 'Say a thought and get it back as a tidy note.',
  liveAnswers: "Answers to the questions on your call while it's happening.",
  notes: 'Summaries, to-dos and answers from your notes.',
  share: 'A link anyone can read, that you can revoke any time.',
  account: 'Meeting notes, Live Answers and more on one account.',
  dictation: 'Keep dictating into any app.',
  delete: "Sign in again to confirm it's you.",
  firstRun: null,
};

export function reasonLine(reason: string | null): string | null {
  return reason && reason in REASON_LINES ? REASON_LINES[reason as Reason] : null;
}

export const GENERIC_ERROR = 'Something went wrong signing in. Try again.';

// The sentence shown for the core's error text: the first rule that matches.
export function errorSentence(error: unknown): string {
  if (typeof error !== 'string') return GENERIC_ERROR;
  const e = error;
  if (e.startsWith('Too many tries') || e.toLowerCase().includes('rate exceeded'))
    return 'Too many tries, wait a minute.';
  if (e.startsWith('Wrong code')) return "That code isn't right.";
  if (e.startsWith('Code expired, sent a new one')) return 'That code has expired, we sent a new one.';
  if (e.startsWith('Signed up, sent a sign-in code'))
    return "You're signed up. Enter the new code we just sent.";
  if (e.startsWith('Bad email')) return 'Check your email address.';
  if (e.startsWith('This email uses Google'))
    return 'This email already uses Google. Use Continue with Google instead.';
  if (e.startsWith('No email account to confirm'))
    return "This account signs in with Google. Continue with Google to confirm it's you.";
  if (e.startsWith('Login request failed') || e.startsWith('Token exchange failed:'))
    return "Couldn't reach Quill. Check your connection and try again.";
  if (e.includes('Missing code or state') || e.includes('State mismatch') || e.startsWith('Token exchange failed ('))
    return "The browser sign-in didn't finish. Try again or use email.";
  const google = "Google sign-in didn't finish";
  if (e.startsWith(google)) {
    const rest = e.slice(google.length);
    const detail = rest.startsWith(': ') ? rest.slice(2) : '';
    return detail ? `${google}: ${detail}. Try again or use email.` : `${google}. Try again or use email.`;
  }
  if (e.startsWith('Failed to open browser')) return "Couldn't open your browser. Try again or use email.";
  return GENERIC_ERROR;
}

// Whether a failed code step says a new code was sent.
export function saysResent(error: unknown): boolean {
  return (
    typeof error === 'string' &&
    (error.startsWith('Code expired, sent a new one') || error.startsWith('Signed up, sent a sign-in code'))
  );
}

// The code field keeps digits only, at most the code's length (0: not known yet, no cut).
export function codeDigits(typed: string, length: number): string {
  const digits = typed.replace(/[^0-9]/g, '');
  return length > 0 ? digits.slice(0, length) : digits;
}

export interface AuthUser {
  userId: string;
  email: string;
  name: string;
}

export function parseUser(value: unknown): AuthUser | null {
  try {
    const v = typeof value === 'string' ? JSON.parse(value) : value;
    if (!v || typeof v !== 'object') return null;
    const o = v as Record<string, unknown>;
    const text = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
    return { userId: text('userId'), email: text('email'), name: text('name') };
  } catch {
    return null;
  }
}
