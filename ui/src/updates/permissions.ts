// The permission checks behind the permission panel: which of the microphone, system audio,
// Accessibility and screen capture Quill may use now, each command failure counting as "not
// granted" or "unverified" rather than as an error.
import { platform } from '../common/platform';

export type RowState = 'idle' | 'running' | 'pass' | 'fail';
export type RowId = 'microphone' | 'systemAudio' | 'accessibility' | 'screenRecording';

export interface PermissionResults {
  microphone: RowState;
  systemAudio: RowState;
  accessibility: RowState;
  screenRecording: RowState;
  overall: RowState;
  // The name the core gives the permission system audio needs; null when it didn't say.
  systemAudioKind: string | null;
  // System audio reported working without having been heard, and no capture live.
  systemAudioUnverified: boolean;
  micError: string | null;
  micNeverAsked: boolean;
}

export const IDLE: PermissionResults = {
  microphone: 'idle',
  systemAudio: 'idle',
  accessibility: 'idle',
  screenRecording: 'idle',
  overall: 'idle',
  systemAudioKind: null,
  systemAudioUnverified: false,
  micError: null,
  micNeverAsked: false,
};

export const RUNNING: PermissionResults = {
  ...IDLE,
  microphone: 'running',
  systemAudio: 'running',
  accessibility: 'running',
  screenRecording: 'running',
  overall: 'running',
};

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface MicCheck {
  granted: boolean;
  error: string | null;
  neverAsked: boolean;
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

async function micPermission(invoke: Invoke): Promise<string> {
  try {
    const p = await invoke('mic_permission');
    return typeof p === 'string' ? p : 'not_asked';
  } catch {
    return 'not_asked';
  }
}

// The chosen microphone ("default" or a device name), checked the way dictation would use it.
// With a capture live the device is never opened: it is in use and proves nothing.
export async function checkMicrophone(invoke: Invoke, chosen: string, captureLive: boolean): Promise<MicCheck> {
  const texts = platform.permissions;
  const permission = await micPermission(invoke);
  if (!captureLive && chosen !== 'default') {
    try {
      await invoke('check_mic', { chosen });
      return { granted: true, error: null, neverAsked: false };
    } catch (e) {
      const code = errorText(e);
      const error = code === 'denied' ? texts.micDenied : code === 'not_found' ? texts.micNotFound : texts.micUnreachable;
      return { granted: false, error, neverAsked: false };
    }
  }
  if (permission === 'not_asked') {
    let granted = false;
    try {
      granted = (await invoke('ask_mic_permission')) === true;
    } catch {
      granted = false;
    }
    if (granted) return { granted: true, error: null, neverAsked: false };
    if ((await micPermission(invoke)) === 'not_asked') return { granted: false, error: null, neverAsked: true };
    return { granted: false, error: texts.micDenied, neverAsked: false };
  }
  if (permission === 'denied') return { granted: false, error: texts.micDenied, neverAsked: false };
  return { granted: true, error: null, neverAsked: false };
}

async function granted(invoke: Invoke, cmd: string): Promise<boolean> {
  try {
    return (await invoke(cmd)) === true;
  } catch {
    return false;
  }
}

interface Health {
  ok: boolean;
  verified: boolean;
  kind: string | null;
}

async function systemAudioHealth(invoke: Invoke, checked: boolean): Promise<Health> {
  const assumed = { ok: true, verified: false, kind: null };
  if (!checked) return assumed;
  try {
    const r = (await invoke('health_check')) as Record<string, unknown> | null;
    if (!r || typeof r !== 'object') return assumed;
    return {
      ok: r.systemAudioOk !== false,
      verified: r.systemAudioVerified === true,
      kind: typeof r.systemAudioPermission === 'string' ? r.systemAudioPermission : null,
    };
  } catch {
    return assumed;
  }
}

const state = (ok: boolean): RowState => (ok ? 'pass' : 'fail');

export async function runPermissionChecks(
  invoke: Invoke,
  options: { chosen: string; systemAudio: boolean },
): Promise<PermissionResults> {
  let live = true;
  try {
    live = (await invoke('capture_live')) !== false;
  } catch {
    live = true;
  }
  const [health, mic, accessibility, screen] = await Promise.all([
    systemAudioHealth(invoke, options.systemAudio),
    checkMicrophone(invoke, options.chosen, live),
    granted(invoke, 'accessibility_status'),
    granted(invoke, 'screen_recording_status'),
  ]);
  return {
    microphone: state(mic.granted),
    systemAudio: state(health.ok),
    accessibility: state(accessibility),
    screenRecording: state(screen),
    overall: state(mic.granted && health.ok),
    systemAudioKind: health.kind,
    systemAudioUnverified: health.ok && !health.verified && !live,
    micError: mic.error,
    micNeverAsked: mic.neverAsked,
  };
}

// The status a row shows beside its title, none while it is being checked. System audio that
// works but wasn't heard (nothing was playing) is neither: the line under the rows says so, and
// the status agrees with it.
export type RowStatus = 'Allowed' | 'Needed' | 'Not confirmed';
export function rowStatus(results: PermissionResults, row: RowId): RowStatus | null {
  const state = results[row];
  if (state === 'fail') return 'Needed';
  if (state !== 'pass') return null;
  return row === 'systemAudio' && results.systemAudioUnverified ? 'Not confirmed' : 'Allowed';
}

// Coming back to the window re-checks only when the user went off to change a permission and
// the last check started at least 5 s ago.
export const RECHECK_AFTER_MS = 5_000;
export function recheckDue(openedSinceCheck: number, now: number, lastCheckStarted: number | null): boolean {
  return openedSinceCheck > 0 && (lastCheckStarted === null || now - lastCheckStarted >= RECHECK_AFTER_MS);
}

// The screen-capture row shows when granted, or after a screen capture was refused for it.
export function screenRowShown(results: PermissionResults, refusedBefore: boolean): boolean {
  return results.screenRecording === 'pass' || refusedBefore;
}
