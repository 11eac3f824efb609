// The live view's rules: its warning rows in order of priority, the banner's label, and the
// elapsed time as minutes:seconds.
import type { Status } from './model';

export interface Warning {
  key: string;
  text: string;
  action?: 'undo' | 'reopen' | 'audioSettings' | 'keep' | 'accessibilitySettings';
}

export function warnings(s: Status, zoomName = 'zoom.us'): Warning[] {
  const out: Warning[] = [];
  if (s.countdown != null)
    out.push({
      key: 'countdown',
      text:
        s.limit_warning === 0
          ? `Maximum recording length. Stopping in ${s.countdown}s.`
          : `No one has spoken for a while. Stopping in ${s.countdown}s.`,
      action: s.undo ? 'undo' : undefined,
    });
  if (s.save_refused || s.save_failures > 0 || s.audio_unsaved) out.push({ key: 'save_failed', text: savingText(s) });
  if (s.mic_dead)
    out.push({
      key: 'mic',
      text:
        s.mic_dead === 'still'
          ? "Still no sound from your mic. Another app (e.g. your meeting app) may be holding it. Check your meeting app's audio settings."
          : "Your mic isn't sending any sound.",
      action: 'reopen',
    });
  if (s.transcribe_panics > 0)
    out.push({ key: 'transcribe_stopped', text: 'Transcription stopped for a moment. Some speech may be missing.' });
  if (s.them_silent)
    out.push({ key: 'them_silent', text: 'Not hearing the other side. Check System audio permission.', action: 'audioSettings' });
  if (s.limit_warning != null && s.countdown == null)
    out.push({
      key: 'limit',
      text: `Maximum recording length. Stopping in ${s.limit_warning} min.`,
      action: s.extend ? 'keep' : undefined,
    });
  if (s.zoom_access)
    out.push({
      key: 'zoom',
      text: `Can't read names from Zoom. Turn on ${zoomName} in Accessibility settings.`,
      action: 'accessibilitySettings',
    });
  if (s.catching_up) out.push({ key: 'catching_up', text: 'Catching up.' });
  return out;
}

// What couldn't be saved: lines, the audio, or both in one sentence; once a newer Quill changed
// the saved meetings, the core's sentence that says so (no disk is full then).
function savingText(s: Status): string {
  if (s.save_refused) return s.save_refused;
  if (!s.audio_unsaved) return "Some lines couldn't be saved (disk full?)";
  if (s.save_failures > 0) return "Some lines couldn't be saved and audio isn't being saved (disk full?)";
  return "Audio isn't being saved (disk full?)";
}

export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function bannerLabel(s: Status, busy: boolean): { label: string; tone: 'muted' | 'warning' | 'danger' } {
  if (s.paused) return { label: 'Paused', tone: 'muted' };
  if (s.catching_up || busy) return { label: 'Catching up', tone: 'warning' };
  return { label: 'Recording', tone: 'danger' };
}

export const CONSENT_MS = 30_000;
export const CONSENT_LINE = "Heads up: I'm taking notes of this call with Quill.";
