// What leaves the computer when a meeting's notes are shared: the text (the notes without the
// user's own notes, answers and transcript), its footer, the rich-text HTML, the mail link, the
// name shown on a published page and the sentences for the core's refusals. Pure functions.
import { cutCodePoints } from '../app/settings/schema';
import { APP_NAME, WEB_DOMAIN } from '../pieces/appName';

export const FOOTER = `Notes by ${APP_NAME} · https://${WEB_DOMAIN}`;
export const DEFAULT_NAME = `Shared from ${APP_NAME}`;
export const NAME_LIMIT = 80;
export const MAIL_LIMIT = 8_000;

// The share state as "share_status" answers it.
export interface ShareState {
  url: string;
  views: number | null;
}

const CUT_AT = new Set(['## My thoughts', '## Answers', '## Transcript']);

// The meeting's Markdown up to the first section that never leaves, trimmed at the end, with
// one line break.
export function shareText(markdown: string): string {
  const lines = markdown.split('\n');
  const at = lines.findIndex((l) => CUT_AT.has(l.replace(/\r$/, '')));
  const kept = at >= 0 ? lines.slice(0, at) : lines;
  return `${kept.join('\n').trimEnd()}\n`;
}

export function withFooter(text: string, footer: boolean): string {
  return footer ? `${text}\n${FOOTER}\n` : text;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// The shared text as HTML for rich copy: headings, paragraphs and a list with one level of
// sub-items; everything placed is escaped.
export function shareHtml(text: string, footer: boolean): string {
  const out: string[] = [];
  let list = false; // a <ul> is open
  let item = false; // an <li> of it is open
  let sub = false; // a sub-list inside that item is open
  const closeSub = () => {
    if (sub) out.push('</ul>');
    sub = false;
  };
  const closeItem = () => {
    closeSub();
    if (item) out.push('</li>');
    item = false;
  };
  const closeList = () => {
    closeItem();
    if (list) out.push('</ul>');
    list = false;
  };
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\r$/, '');
    const top = /^- (.*)$/.exec(line);
    if (top) {
      closeItem();
      if (!list) out.push('<ul>');
      list = true;
      out.push(`<li>${escapeHtml(top[1])}`);
      item = true;
      continue;
    }
    const nested = /^ {2,}- (.*)$/.exec(line);
    if (nested && item) {
      if (!sub) out.push('<ul>');
      sub = true;
      out.push(`<li>${escapeHtml(nested[1])}</li>`);
      continue;
    }
    closeList();
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    if (heading) {
      const level = heading[1].length;
      out.push(`<h${level}>${escapeHtml(heading[2])}</h${level}>`);
    } else if (line.trim()) {
      out.push(`<p>${escapeHtml(line)}</p>`);
    }
  }
  closeList();
  if (footer) out.push(`<p><small>${escapeHtml(FOOTER)}</small></p>`);
  return out.join('');
}

// The first `n` characters (code points, so a character outside the basic plane is never cut
// in half, which the URL encoding could not take).
function firstChars(text: string, n: number): string {
  return Array.from(text).slice(0, n).join('');
}

function mailAddress(subject: string, body: string): string {
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

// The "mailto:" address of the shared text, at most MAIL_LIMIT characters: the body is cut by a
// tenth at a time (ending in "…"); once nothing of it is left and the address is still too
// long, the subject is cut the same way.
export function mailLink(title: string, text: string, footer: boolean, limit = MAIL_LIMIT): string {
  let address = mailAddress(title, withFooter(text, footer));
  let keep = Array.from(text).length;
  let body = text;
  while (address.length > limit && keep > 0) {
    keep = Math.floor(keep * 0.9);
    body = `${firstChars(text, keep).trimEnd()}…\n`;
    address = mailAddress(title, withFooter(body, footer));
  }
  let subjectKeep = Array.from(title).length;
  while (address.length > limit && subjectKeep > 0) {
    subjectKeep = Math.floor(subjectKeep * 0.9);
    const subject = subjectKeep > 0 ? `${firstChars(title, subjectKeep).trimEnd()}…` : '';
    address = mailAddress(subject, withFooter(body, footer));
  }
  return address;
}

// The signed-in user as "get_auth_state" describes it (its text parsed).
export interface AuthAnswer {
  authenticated: boolean;
  user?: { userId?: string; email?: string; name?: string };
  emailAccount?: boolean;
}

export function parseAuth(answer: unknown): AuthAnswer | null {
  try {
    const value = typeof answer === 'string' ? JSON.parse(answer) : answer;
    return value && typeof value === 'object' ? (value as AuthAnswer) : null;
  } catch {
    return null;
  }
}

// The name proposed for the page when none is stored: the account's name, unless it is no
// real name (an e-mail account, empty, an address, a generated "google_" name or the e-mail's
// local part).
export function proposedName(auth: AuthAnswer | null): string | null {
  if (!auth?.authenticated || auth.emailAccount === true) return null;
  const name = auth.user?.name ?? '';
  if (!name || name.includes('@') || /^google_/i.test(name)) return null;
  const local = (auth.user?.email ?? '').split('@')[0];
  if (local && local.toLowerCase() === name.toLowerCase()) return null;
  return name;
}

export function nameToSend(field: string): string {
  const name = cutCodePoints(field.trim(), NAME_LIMIT);
  return name || DEFAULT_NAME;
}

// The meeting's start as a local "YYYY-MM-DD".
export function localDate(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A refusal as it reaches the interface: an object, or its JSON text.
function refusalObject(error: unknown): Record<string, unknown> | null {
  if (error && typeof error === 'object') return error as Record<string, unknown>;
  if (typeof error === 'string') {
    try {
      const parsed = JSON.parse(error);
      if (parsed && typeof parsed === 'object') return parsed as Record<string, unknown>;
    } catch {
      // a plain text
    }
  }
  return null;
}

export type PublishError = { text: string; signIn: boolean };

export function publishError(error: unknown): PublishError {
  const r = refusalObject(error);
  if (r?.code === 'signedOut') return { text: 'Sign in again to share this meeting.', signIn: true };
  if (r && typeof r.error === 'string' && r.error) return { text: r.error, signIn: false };
  if (r?.code === 'network') return { text: `Couldn't reach ${APP_NAME}. Check your connection and try again.`, signIn: false };
  return { text: "Couldn't share the notes. Try again.", signIn: false };
}

// The header's share state: "Shared", or with its view count.
export function sharedLabel(state: ShareState): string {
  if (typeof state.views !== 'number') return 'Shared';
  return `Shared · ${state.views} ${state.views === 1 ? 'view' : 'views'}`;
}

export function asShareState(value: unknown): ShareState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.url !== 'string') return null;
  return { url: v.url, views: typeof v.views === 'number' ? v.views : null };
}
