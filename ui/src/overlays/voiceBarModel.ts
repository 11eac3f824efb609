// What the voice bar shows for each state the dictation worker sends: one presentation record
// per state, the time texts, the level meter and the microphone-name hint. No timers and no
// events here; the view drives those.

export interface RecordingStatus {
  ms: number;
  paused: boolean;
  mic_muted: boolean;
  mic_dead?: boolean;
  catching_up: boolean;
  countdown: number | null;
  limit_warning: number | null;
  undo: boolean;
  extend: boolean;
}

export const INITIAL_STATUS: RecordingStatus = {
  ms: 0,
  paused: false,
  mic_muted: false,
  catching_up: false,
  countdown: null,
  limit_warning: null,
  undo: true,
  extend: true,
};

export type Size = 'idle' | 'fixed' | 'memo' | 'card' | 'none';
export type Button = 'dictate' | 'start' | 'cancel' | 'stop' | 'add' | 'not-now';
export type Mark = 'wave' | 'quiet-wave' | 'dot' | null;
export type Tone = 'mute' | 'accent' | 'danger' | 'warn';

export interface Presentation {
  size: Size;
  buttons: Button[];
  mark: Mark;
  tone: Tone;
  text: string | null;
  hint: string | null;
}

export interface BarView {
  state: string;
  status: RecordingStatus;
  hover: boolean;
  remember: { heard: string; meant: string } | null;
  polishHint: string | null;
  local: boolean;
  micName: string;
  // Why voice isn't set up (the core sends it with "voice-unavailable"); optional for callers
  // that never show that state.
  voiceReason?: string | null;
}

// The reason under "Voice isn't set up" is one short line above the pill.
export const REASON_CHARS = 60;

export const LEVEL_COUNT = 16;
export const QUIET_HEIGHTS = [3, 4, 3, 5, 4, 3, 4, 3, 4, 5, 3, 4, 3, 4, 3, 3].map((h) => h * 0.75);

const LIVE = new Set(['holding', 'hands-free', 'ending']);

export function isLive(state: string): boolean {
  return LIVE.has(state);
}

export function effectiveState(state: string, status: RecordingStatus): string {
  if (LIVE.has(state)) return 'dictating';
  if (state === 'recording') {
    if (status.paused) return 'paused';
    if (status.catching_up) return 'catching-up';
    return 'recording';
  }
  if (state === 'getting-ready') return 'not-ready';
  return state;
}

export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function remaining(status: RecordingStatus): string {
  if (status.countdown != null) return `${clock(status.countdown)} left`;
  if (status.limit_warning != null) return `${status.limit_warning} min left`;
  return clock(status.ms / 1000);
}

// Longer than `limit` characters: the first `limit - 1` and "…".
export function cut(text: string, limit: number): string {
  const chars = [...text];
  return chars.length > limit ? `${chars.slice(0, limit - 1).join('')}…` : text;
}

export function micHint(name: string): string {
  return cut(name.trim(), 24);
}

export function loudness(v: number): number {
  if (!(v > 0)) return 0;
  return Math.min(1, Math.max(0, (20 * Math.log10(v) + 50) / 40));
}

export function barHeight(v: number): number {
  return Math.max(3, loudness(v) * 20) * 0.75;
}

export function pushLevel(levels: number[], v: number): number[] {
  return [...levels.slice(1), v];
}

const MEMO_TEXTS: Record<string, string> = {
  'polish-failed': "Couldn't polish. Kept as you said it.",
  'part-lost': "Part of that didn't come through.",
  'cloud-off': 'Turn on Cloud to polish text',
  'polish-off': 'Turn on Polish selected text in Settings',
  'needs-accessibility': 'Allow Accessibility to polish text',
  'too-long': 'Too long to polish. Select less.',
  'polished-undo': 'Polished. Press again to undo.',
  'switched-apps': 'Switched apps, left it as is',
  'sign-in': 'Sign in to keep dictating',
  copied: 'Copied: press Ctrl+V',
  'copied-terminal': 'Copied: press Ctrl+Shift+V',
};

// While the desktop's remote-desktop dialog waits (a first paste into a Wayland window): what to
// press there, in GNOME's words (its Share stays grey until the switch is on), with why above it.
// Both fit the bar's 460 px in one line each.
const KEYBOARD_ASK = 'To paste here, turn on “Allow remote interaction”, then Share';
const KEYBOARD_WHY = 'Wayland apps take keys only from your desktop';

const FIXED_TEXTS: Record<string, string> = {
  'already-recording': 'Already recording',
  undone: 'Undone',
  'nothing-to-polish': 'Nothing to polish',
  'nothing-selected': 'Nothing selected',
  'already-reads-well': 'Already reads well',
  'no-sound': 'No sound from mic',
};

export function present(v: BarView): Presentation {
  const base: Presentation = { size: 'fixed', buttons: [], mark: null, tone: 'mute', text: null, hint: null };
  const local = v.local ? 'Local' : null;
  const s = v.status;
  const state = effectiveState(v.state, s);
  switch (state) {
    case 'hidden':
      return { ...base, size: 'none' };
    case 'remember':
      return {
        ...base,
        size: 'memo',
        buttons: ['add', 'not-now'],
        text: v.remember ? `Remember “${cut(v.remember.heard, 20)}” → “${cut(v.remember.meant, 20)}”?` : null,
      };
    case 'idle':
      return {
        ...base,
        size: 'idle',
        buttons: v.hover ? ['dictate', 'start'] : [],
        hint: v.hover ? null : v.polishHint,
      };
    case 'dictating': {
      const lead =
        v.state === 'holding' ? 'Release to type · ' : v.state === 'ending' ? 'Stopping soon · ' : 'Click to stop · ';
      return {
        ...base,
        buttons: v.state === 'holding' ? [] : ['cancel', 'dictate'],
        mark: 'wave',
        tone: 'accent',
        hint: v.hover ? `${lead}Esc to cancel` : v.micName ? micHint(v.micName) : null,
      };
    }
    case 'memo': {
      let text = clock(s.ms / 1000);
      const left = remaining(s);
      if (left !== text) text += ` · ${left}`;
      if (s.mic_dead) text += ' · Mic silent';
      return { ...base, size: 'memo', mark: 'wave', tone: 'accent', text, hint: v.hover ? 'Esc to cancel' : local };
    }
    case 'processing':
      return { ...base, mark: 'quiet-wave' };
    case 'pasted':
      return { ...base, mark: 'dot', tone: 'accent', text: 'Pasted' };
    case 'paused':
      return { ...base, mark: 'dot', text: `${remaining(s)}  Paused`, hint: local };
    case 'catching-up':
      return { ...base, mark: 'dot', tone: 'warn', text: 'Catching up', hint: local };
    case 'not-ready':
      return { ...base, mark: 'dot', text: 'Getting ready' };
    case 'recording': {
      const silent = s.mic_muted || Boolean(s.mic_dead);
      const tail = s.mic_muted ? 'Mic muted' : s.mic_dead ? 'Mic silent' : 'Stop';
      return {
        ...base,
        buttons: silent ? [] : ['stop'],
        mark: 'dot',
        tone: 'danger',
        text: `${remaining(s)}  ${tail}`,
        hint: local,
      };
    }
    case 'unpasted':
      return { ...base, size: 'card' };
    case 'keyboard-ask':
      return { ...base, size: 'memo', text: KEYBOARD_ASK, hint: KEYBOARD_WHY };
    case 'voice-unavailable':
      return { ...base, size: 'memo', mark: 'dot', tone: 'warn', text: "Voice isn't set up", hint: v.voiceReason ? cut(v.voiceReason, REASON_CHARS) : null };
    default:
      if (state in MEMO_TEXTS) return { ...base, size: 'memo', text: MEMO_TEXTS[state] };
      if (state in FIXED_TEXTS) return { ...base, text: FIXED_TEXTS[state] };
      return base;
  }
}

// What a click on the pill itself does.
export function pillClick(p: Presentation): { event: string; payload?: string } | null {
  if (p.buttons.includes('stop')) return { event: 'voice-bar-action', payload: 'stop' };
  if (p.buttons.includes('dictate')) return { event: 'voice-bar-dictate' };
  return null;
}

// The keep button of a quick voice note: Undo while a stop countdown can be undone, Keep
// recording while a length warning can be extended.
export function keepLabel(s: RecordingStatus): string | null {
  if (s.countdown != null && s.undo) return 'Undo';
  if (s.limit_warning != null && s.extend) return 'Keep recording';
  return null;
}
