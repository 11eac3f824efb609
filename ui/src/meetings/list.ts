// The meetings list: which meetings show, their day groups, and the words of each row.

import { dateFormat, midnight, relativeDay } from '../common/locale';

export interface MeetingSummary {
  id: number;
  title: string;
  type?: string | null;
  status: string;
  started_at: number;
  duration_s?: number | null;
  planned_at?: number | null;
  speakers?: number | null;
  summary?: string[] | null;
  action_items?: { text: string; owner?: string | null; due?: string | null }[] | null;
  // Still "recording" with no recorder holding it: its end couldn't be saved.
  unfinished?: boolean;
}

export function asSummaries(notes: Record<string, unknown>[]): MeetingSummary[] {
  return notes.filter((n) => typeof n.id === 'number') as unknown as MeetingSummary[];
}

export type DayLabel = string;

// Today, yesterday, each of the five days before by its weekday, then by month and year.
export function dayLabel(startedAt: number, now: Date): DayLabel {
  if (startedAt >= midnight(now)) return relativeDay(0);
  if (startedAt >= midnight(now, 1)) return relativeDay(-1);
  if (startedAt >= midnight(now, 6)) return dateFormat({ weekday: 'long' }).format(startedAt);
  return dateFormat({ month: 'long', year: 'numeric' }).format(startedAt);
}

export function dayGroups<T extends { started_at: number; id: number }>(
  meetings: T[],
  now: Date,
): { label: DayLabel; meetings: T[] }[] {
  const sorted = [...meetings].sort((a, b) => b.started_at - a.started_at || b.id - a.id);
  const groups: { label: DayLabel; meetings: T[] }[] = [];
  for (const m of sorted) {
    const label = dayLabel(m.started_at, now);
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.meetings.push(m);
    else groups.push({ label, meetings: [m] });
  }
  return groups;
}

// The list as drawn, one item a line: each group's heading, then its meetings.
export type ListItem<T> = { kind: 'head'; label: DayLabel } | { kind: 'row'; label: DayLabel; meeting: T };

export function listItems<T>(groups: { label: DayLabel; meetings: T[] }[]): ListItem<T>[] {
  const items: ListItem<T>[] = [];
  for (const g of groups) {
    items.push({ kind: 'head', label: g.label });
    for (const meeting of g.meetings) items.push({ kind: 'row', label: g.label, meeting });
  }
  return items;
}

// Which meetings the list shows: not the live one, then the project filter, then the search.
export function visibleMeetings(
  meetings: MeetingSummary[],
  opts: { liveId: number | null; filter: number | null; tags: Map<number, number[]>; query: string },
): MeetingSummary[] {
  const q = opts.query.trim().toLowerCase();
  return meetings.filter((m) => {
    if (opts.liveId != null && m.id === opts.liveId) return false;
    if (opts.filter != null && !(opts.tags.get(m.id) ?? []).includes(opts.filter)) return false;
    if (!q) return true;
    return m.title.toLowerCase().includes(q) || (m.summary ?? []).some((s) => s.toLowerCase().includes(q));
  });
}

// A meeting whose length isn't known (null: kept for audio that couldn't be measured yet).
export const LENGTH_UNKNOWN = 'length unknown';

export function lengthLabel(seconds: number | null): string {
  if (seconds === null) return LENGTH_UNKNOWN;
  return seconds < 60 ? '<1 min' : `${Math.round(seconds / 60)} min`;
}

// The times and days of meetings in the user's locale, here and in the note view.
export function timeOfDay(ms: number): string {
  return dateFormat({ hour: 'numeric', minute: '2-digit' }).format(ms);
}

// Day and short month, then the time.
export function dayAndTime(ms: number): string {
  return `${dateFormat({ day: 'numeric', month: 'short' }).format(ms)} ${timeOfDay(ms)}`;
}

// "Prepared · " with weekday, day, short month and time.
export function preparedFor(ms: number): string {
  return `Prepared · ${dateFormat({ weekday: 'short', day: 'numeric', month: 'short' }).format(ms)} ${timeOfDay(ms)}`;
}

export function rowTime(m: MeetingSummary, label: DayLabel): string {
  if (m.status === 'prepared') return '';
  if (label === relativeDay(0) || label === relativeDay(-1)) return timeOfDay(m.started_at);
  return dayAndTime(m.started_at);
}

export function rowDetail(m: MeetingSummary, projectNames: string): string {
  let text: string;
  if (m.status === 'prepared') {
    text = m.planned_at ? preparedFor(m.planned_at) : 'Prepared';
  } else {
    const n = m.speakers ?? 0;
    text = m.type === 'memo' ? 'Quick voice note' : `${n} ${n === 1 ? 'speaker' : 'speakers'}`;
    if (m.status !== 'recording') text += ` · ${lengthLabel(m.duration_s === undefined ? 0 : m.duration_s)}`;
  }
  return projectNames ? `${text} · ${projectNames}` : text;
}

export function statusLabel(status: string, signedIn: boolean, unfinished = false): string | null {
  switch (status) {
    case 'prepared':
      return 'Not recorded yet';
    case 'recording':
      return unfinished ? "Couldn't be finished" : 'Catching up';
    case 'processing':
      return 'Writing summary…';
    case 'queued':
      return signedIn ? 'Queued until online' : 'Waiting for sign-in';
    case 'failed':
      return "Summary didn't finish";
    default:
      return null;
  }
}
