// One update check: the core looks for a newer release, downloads and verifies it; the
// interface decides whether to bother the user with it. A build that can't update (it has no
// signing key for updates) is never checked: the core says why once, and that is shown instead.
import { sentence } from '../common/notices';

export interface Update {
  version: string;
  body: string | null;
  date: string | null;
}

export type CheckOutcome =
  | { kind: 'skipped' }
  | { kind: 'failed'; error: unknown }
  | { kind: 'none' }
  | { kind: 'update'; update: Update; mayOpen: boolean };

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// A capture that can't be asked about counts as live: the check stays out of its way.
async function captureLive(invoke: Invoke): Promise<boolean> {
  try {
    return (await invoke('capture_live')) !== false;
  } catch {
    return true;
  }
}

export function asUpdate(value: unknown): Update | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== 'string' || !v.version) return null;
  return {
    version: v.version,
    body: typeof v.body === 'string' ? v.body : null,
    date: typeof v.date === 'string' ? v.date : null,
  };
}

// An automatic check never runs over a live capture, and an update it finds while a capture
// started meanwhile is kept without opening its dialog.
export async function checkForUpdate(invoke: Invoke, automatic: boolean): Promise<CheckOutcome> {
  if (automatic && (await captureLive(invoke))) return { kind: 'skipped' };
  let answer: unknown;
  try {
    answer = await invoke('download_update');
  } catch (error) {
    return { kind: 'failed', error };
  }
  const update = asUpdate(answer);
  if (!update) return { kind: 'none' };
  const mayOpen = automatic ? !(await captureLive(invoke)) : true;
  return { kind: 'update', update, mayOpen };
}

// The notice of a failed check: a release whose download failed its signature check is named in
// the core's own words, without Retry (the core refuses that release again without fetching it
// while the downloads host offers it); any other failure, being offline included, is the one
// "Couldn't check for updates" with Retry.
export function failedCheckNotice(error: unknown): { text: string; retry: boolean } {
  const message = (typeof error === 'string' ? error : error instanceof Error ? error.message : '').trim();
  if (message.includes('failed its signature check')) return { text: message, retry: false };
  return { text: "Couldn't check for updates", retry: true };
}

// The text of a failed install's notice.
export function installFailedText(error: unknown): string {
  const message =
    typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  return message.trim() ? `Couldn't install the update: ${message.trim()}` : "Couldn't install the update";
}

// Why this build can't update, as the core says it, or null when it can. A failed question
// counts as able: a check then says what went wrong.
export async function updatesUnavailable(invoke: Invoke): Promise<string | null> {
  try {
    const why = await invoke('updates_unavailable');
    return typeof why === 'string' && why.trim() ? why : null;
  } catch {
    return null;
  }
}

export function unavailableText(why: string): string {
  return `Updates aren't available. ${sentence(why)}`;
}
