// When the main window offers to take notes for a call the core has noticed, and what the
// banner's buttons change in the settings. The banner itself only shows what it is sent.

export const BANNER_DISMISS_MS = 10_000;

export type BannerAction = 'take-notes' | 'take-notes-answers' | 'not-now' | 'not-today' | 'mute';

export const BANNER_ACTIONS: readonly BannerAction[] = ['take-notes', 'take-notes-answers', 'not-now', 'not-today', 'mute'];

export interface BannerInputs {
  autoDetectCalls: boolean;
  meetingApp: string | null;
  dismissed: boolean;
  mutedApps: readonly unknown[];
  snoozedOn: string | null;
  // Today's local date, "YYYY-MM-DD".
  today: string;
  dictating: boolean;
  recording: boolean;
  quickNote: boolean;
  // A meeting is being started or finished.
  busy: boolean;
}

export function bannerShown(i: BannerInputs): boolean {
  return (
    i.autoDetectCalls &&
    i.meetingApp !== null &&
    !i.dismissed &&
    !i.mutedApps.includes(i.meetingApp) &&
    i.snoozedOn !== i.today &&
    !i.dictating &&
    !i.recording &&
    !i.quickNote &&
    !i.busy
  );
}

// The name call detection sends; an unnamed application still gets a title.
export function detectedApp(payload: unknown): string {
  return typeof payload === 'string' && payload.trim() !== '' ? payload : 'Meeting app';
}

export function bannerAction(payload: unknown): BannerAction | null {
  return BANNER_ACTIONS.includes(payload as BannerAction) ? (payload as BannerAction) : null;
}

// The muted list after "Don't ask for this app": one more entry per press.
export function mutedWith(muted: readonly unknown[], app: string | null): unknown[] | null {
  return app === null ? null : [...muted, app];
}
