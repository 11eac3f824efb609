// The voice bar's root view: the pill at the bottom of the screen. The dictation worker sends a
// state name and the view draws that state's presentation, bottom-centred on a transparent
// window; it answers with events and may copy the unpasted text. The pill shows all day, so it
// is drawn with the page's own DOM, without the view library the other windows load: its page
// holds only what it draws.
import { emit, invoke, listen } from '../shell';
import { VOICE_BAR_CONFIG_EVENT, VOICE_BAR_READY_EVENT, readVoiceBarConfig } from '../pieces/voiceBar';
import {
  INITIAL_STATUS,
  LEVEL_COUNT,
  QUIET_HEIGHTS,
  barHeight,
  isLive,
  keepLabel,
  pillClick,
  present,
  pushLevel,
  type Presentation,
  type RecordingStatus,
  type Tone,
} from './voiceBarModel';

const MIC_ICON = ['M12 4a3 3 0 013 3v5a3 3 0 01-6 0V7a3 3 0 013-3z', 'M5 11a7 7 0 0014 0', 'M12 18v3'];
const CHECK_ICON = ['M5 12l5 5L20 7'];
const CLOSE_ICON = ['M6 6l12 12', 'M18 6L6 18'];

const TONES: Record<Tone, string> = {
  mute: 'var(--bar-mute)',
  accent: 'var(--bar-accent)',
  danger: 'var(--bar-danger)',
  warn: 'var(--bar-warn)',
};

const COLOURS: Record<string, string> = {
  '--bar-bg': 'rgb(24 24 27 / 0.94)',
  '--bar-line': 'rgb(255 255 255 / 0.12)',
  '--bar-ink': 'rgb(244 244 245)',
  '--bar-scrim': 'rgb(0 0 0 / 0.12)',
  '--bar-mute': 'rgb(161 161 170)',
  '--bar-accent': 'rgb(96 165 250)',
  '--bar-danger': 'rgb(239 68 68)',
  '--bar-warn': 'rgb(251 191 36)',
};

const PILL: Record<string, string> = {
  background: 'var(--bar-bg)',
  border: '1px solid var(--bar-line)',
  'box-shadow': '0 4px 16px var(--bar-scrim)',
  color: 'var(--bar-ink)',
};

const HINT_MS = 6_000;
const MIC_NAME_MS = 2_000;
const CARD_MS = 20_000;
const COPIED_MS = 1_500;

const say = (event: string, payload?: unknown) => void emit(event, payload).catch(() => {});

// ---------------------------------------------------------------------------------------------
// Drawing

type Child = Node | string | null | false | undefined;

interface Props {
  className?: string;
  testid?: string;
  style?: Record<string, string | number>;
  attrs?: Record<string, string>;
  on?: Partial<Record<'click' | 'mouseenter' | 'mouseleave', (e: MouseEvent) => void>>;
}

const px = (v: string | number) => (typeof v === 'number' ? `${v}px` : v);

function el(tag: string, props: Props, ...children: Child[]): HTMLElement {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.testid) node.dataset.testid = props.testid;
  for (const [k, v] of Object.entries(props.style ?? {})) node.style.setProperty(k, px(v));
  for (const [k, v] of Object.entries(props.attrs ?? {})) node.setAttribute(k, v);
  for (const [k, f] of Object.entries(props.on ?? {})) node.addEventListener(k, f as EventListener);
  for (const c of children) if (c) node.append(c);
  return node;
}

function icon(drawing: string[], size: number): SVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  const attrs: Record<string, string> = {
    width: String(size),
    height: String(size),
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '1.8',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const d of drawing) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// A round icon button whose click does not reach the pill around it, named for assistive
// technology only: a `title` would make the web view show its own tooltip on top of the hint the
// bar draws above the pill for the button.
function roundButton(label: string, testid: string, size: number, onClick: () => void, child: Node): HTMLElement {
  return el(
    'button',
    {
      className: 'flex shrink-0 items-center justify-center rounded-full hover:bg-white/10',
      testid,
      style: { width: size, height: size },
      attrs: { type: 'button', 'aria-label': label },
      on: {
        click: (e) => {
          e.stopPropagation();
          onClick();
        },
      },
    },
    child,
  );
}

// A text button inside the pill; its click does not reach the pill either.
function pillButton(label: string, className: string, onClick: () => void, testid?: string): HTMLElement {
  return el(
    'button',
    {
      className,
      testid,
      attrs: { type: 'button' },
      on: {
        click: (e) => {
          e.stopPropagation();
          onClick();
        },
      },
    },
    label,
  );
}

// ---------------------------------------------------------------------------------------------
// The view

interface View {
  state: string;
  levels: number[];
  status: RecordingStatus;
  hover: boolean;
  keys: { dictate: string; start: string };
  local: boolean;
  pointing: 'dictate' | 'start' | null;
  remember: { heard: string; meant: string } | null;
  unpasted: string | null;
  copied: boolean;
  polishHint: string | null;
  micName: string;
  voiceReason: string | null;
}

type Timer = ReturnType<typeof setTimeout>;

export class VoiceBarView {
  private v: View = {
    state: 'hidden',
    levels: Array(LEVEL_COUNT).fill(0),
    status: INITIAL_STATUS,
    hover: false,
    keys: { dictate: '', start: '' },
    local: false,
    pointing: null,
    remember: null,
    unpasted: null,
    copied: false,
    polishHint: null,
    micName: '',
    voiceReason: null,
  };
  private hintTimer: Timer | null = null;
  private micTimer: Timer | null = null;
  private live = false;
  // The card's close timer: paused while the pointer is in the card.
  private card = { timer: null as Timer | null, left: 0, started: 0 };
  private meter: HTMLElement[] = [];
  private stops: Promise<() => void>[] = [];

  constructor(
    private readonly root: HTMLElement,
    private readonly failed: (error: unknown) => void,
  ) {}

  // Listens to the bar's events, then tells the core and the main window that it does.
  start(): Promise<void> {
    const on = <T>(event: string, f: (payload: T) => void) =>
      this.stops.push(listen<T>(event, (e) => this.guard(() => f(e.payload as T))));
    on<string>('voice-bar', (p) => typeof p === 'string' && this.onState(p));
    on<number>('voice-level', (p) => {
      if (typeof p !== 'number') return;
      this.v.levels = pushLevel(this.v.levels, p);
      this.drawMeter();
    });
    on<string>('voice-mic', (p) => this.showMicName(typeof p === 'string' ? p : ''));
    on<RecordingStatus>('notes_status', (p) => p && this.set({ status: { ...INITIAL_STATUS, ...p } }));
    on<boolean>('voice-bar-hover', (p) =>
      this.set(p === true ? { hover: true } : { hover: false, pointing: null }),
    );
    on<unknown>(VOICE_BAR_CONFIG_EVENT, (p) => {
      const c = readVoiceBarConfig(p);
      this.set({ keys: c.keys, local: c.local });
    });
    on<[string, string]>('voice-bar-remember', (p) => {
      if (Array.isArray(p) && p.length === 2) this.set({ remember: { heard: String(p[0]), meant: String(p[1]) } });
    });
    on<string>('voice-bar-unpasted', (p) => this.set({ unpasted: typeof p === 'string' ? p : null }));
    on<string>('voice-bar-reason', (p) => this.set({ voiceReason: typeof p === 'string' ? p : null }));
    on<string>('voice-bar-polish-hint', (p) => {
      if (this.hintTimer) clearTimeout(this.hintTimer);
      this.set({ polishHint: typeof p === 'string' ? p : null });
      this.hintTimer = setTimeout(() => this.set({ polishHint: null }), HINT_MS);
    });
    this.draw();
    return Promise.all(this.stops).then(() => say(VOICE_BAR_READY_EVENT));
  }

  // Stops every listener and timer.
  stop(): void {
    for (const s of this.stops) void s.then((f) => f());
    this.stops = [];
    for (const t of [this.hintTimer, this.micTimer]) if (t) clearTimeout(t);
    this.stopCardTimer();
  }

  private guard(f: () => void) {
    try {
      f();
    } catch (e) {
      this.stop();
      this.failed(e);
    }
  }

  // Draws again only for a real change: a pointer event that restates what is shown changes
  // nothing, so a drawing that puts new elements under the pointer can't feed itself.
  private set(change: Partial<View>) {
    const v = this.v as unknown as Record<string, unknown>;
    let changed = false;
    for (const [k, value] of Object.entries(change)) {
      if (Object.is(v[k], value)) continue;
      v[k] = value;
      changed = true;
    }
    if (changed) this.draw();
  }

  private stopCardTimer() {
    if (this.card.timer) clearTimeout(this.card.timer);
    this.card.timer = null;
  }

  private startCardTimer(ms: number) {
    this.stopCardTimer();
    this.card.left = ms;
    this.card.started = Date.now();
    this.card.timer = setTimeout(() => {
      this.card.timer = null;
      say('voice-bar-unpasted-close');
    }, ms);
  }

  private showMicName(name: string) {
    if (this.micTimer) clearTimeout(this.micTimer);
    this.micTimer = null;
    if (this.live) this.micTimer = setTimeout(() => this.set({ micName: '' }), MIC_NAME_MS);
    this.set({ micName: name });
  }

  private onState(s: string) {
    const v = this.v;
    if (s === 'holding' || s === 'memo') v.levels = Array(LEVEL_COUNT).fill(0);
    const nowLive = isLive(s);
    if (nowLive !== this.live) {
      this.live = nowLive;
      if (this.micTimer) clearTimeout(this.micTimer);
      this.micTimer = null;
      if (!nowLive) v.micName = '';
      else if (v.micName) this.micTimer = setTimeout(() => this.set({ micName: '' }), MIC_NAME_MS);
    }
    if (s === 'memo') v.status = { ...v.status, ms: 0 };
    v.hover = false;
    v.pointing = null;
    const previous = v.state;
    v.state = s;
    if (this.hintTimer) clearTimeout(this.hintTimer);
    v.polishHint = null;
    if (s === 'unpasted' && previous !== 'unpasted') {
      v.copied = false;
      this.startCardTimer(CARD_MS);
    } else if (s !== 'unpasted' && previous === 'unpasted') {
      this.stopCardTimer();
      v.unpasted = null;
      v.copied = false;
    }
    this.draw();
    if (s === 'idle') say('voice-bar-idle');
  }

  private async copy() {
    if (this.v.copied) return;
    const ok = await invoke<boolean>('copy_unpasted').catch(() => false);
    if (ok !== true) return;
    this.set({ copied: true, unpasted: null });
    this.startCardTimer(COPIED_MS);
  }

  // The level meter changes many times a second while the user speaks: only its bars' heights.
  private drawMeter() {
    const p = this.presentation();
    if (p.mark !== 'wave' || this.meter.length !== LEVEL_COUNT) return this.draw();
    this.v.levels.forEach((level, i) => {
      const h = barHeight(level);
      this.meter[i].dataset.height = String(h);
      this.meter[i].style.height = `${h}px`;
    });
  }

  private presentation(): Presentation {
    const { state, status, hover, remember, polishHint, local, micName, voiceReason } = this.v;
    return present({ state, status, hover, remember, polishHint, local, micName, voiceReason });
  }

  private draw() {
    this.meter = [];
    const p = this.presentation();
    const content = p.size === 'none' ? null : this.frame(p);
    if (content) this.root.replaceChildren(content);
    else this.root.replaceChildren();
  }

  // The bar bottom-centred in the window, with its hint line above it.
  private frame(p: Presentation): HTMLElement {
    const v = this.v;
    let child: HTMLElement;
    let hint = p.hint;
    if (p.size === 'card') {
      child = this.drawCard();
      hint = null;
    } else if (p.size === 'idle') {
      const named = v.pointing === 'dictate' ? 'Dictate' : v.pointing === 'start' ? 'Start meeting' : null;
      const key = v.pointing ? v.keys[v.pointing] : '';
      hint = named ? (key ? `${named} ${key}` : named) : p.hint;
      child = this.drawIdle(p);
    } else {
      child = this.drawPill(p);
    }
    // The window is 52 px high: 2 px below the bar (27 px and its border), 2 px between, and the
    // hint's line of 14 px with its padding and border (18 px) above it. Every height is set, so
    // no font's line height can push the hint past the window's top edge.
    return el(
      'div',
      {
        className: 'flex h-full w-full select-none flex-col items-center justify-end text-[12px]',
        testid: 'voice-bar',
        style: { ...COLOURS, 'padding-bottom': 2 },
        attrs: { 'data-state': v.state },
      },
      hint &&
        el(
          'div',
          {
            className: 'max-w-full truncate whitespace-nowrap rounded-full px-2 text-[11px]',
            testid: 'voice-bar-hint',
            style: { ...PILL, 'line-height': '14px', 'padding-top': 1, 'padding-bottom': 1, 'margin-bottom': 2 },
          },
          hint,
        ),
      child,
    );
  }

  private drawCard(): HTMLElement {
    const v = this.v;
    return el(
      'div',
      {
        className: 'flex flex-col gap-2 rounded-xl p-3',
        testid: 'voice-bar-card',
        style: { ...PILL, width: 420 },
        on: {
          mouseenter: () => {
            if (!this.card.timer || this.v.copied) return;
            clearTimeout(this.card.timer);
            this.card.timer = null;
            this.card.left -= Date.now() - this.card.started;
          },
          mouseleave: () => {
            if (!this.card.timer && !this.v.copied) this.startCardTimer(Math.max(0, this.card.left));
          },
        },
      },
      el(
        'div',
        { className: 'flex items-center gap-2' },
        el('span', { className: 'flex-1 font-medium' }, "Couldn't paste. Your text is here."),
        roundButton('Close', 'voice-bar-card-close', 18, () => say('voice-bar-unpasted-close'), icon(CLOSE_ICON, 12)),
      ),
      v.unpasted && !v.copied && el('p', { className: 'line-clamp-3 break-words', testid: 'voice-bar-card-text' }, v.unpasted),
      el(
        'button',
        {
          className: 'self-start rounded-md bg-white/10 px-3 py-1 hover:bg-white/20',
          testid: 'voice-bar-copy',
          attrs: { type: 'button' },
          on: { click: () => void this.copy() },
        },
        v.copied ? 'Copied' : 'Copy',
      ),
    );
  }

  private drawIdle(p: Presentation): HTMLElement {
    if (p.buttons.length === 0)
      return el('div', { className: 'rounded-full', testid: 'voice-bar-rest', style: { ...PILL, width: 36, height: 7.5 } });
    const point = (to: 'dictate' | 'start') => () => this.set({ pointing: to });
    return el(
      'div',
      { className: 'flex items-center', style: { gap: 4.5 }, on: { mouseleave: () => this.set({ pointing: null }) } },
      el(
        'div',
        { style: { ...PILL, 'border-radius': 999 }, on: { mouseenter: point('dictate') } },
        roundButton('Dictate', 'voice-bar-dictate', 27, () => say('voice-bar-dictate'), icon(MIC_ICON, 14)),
      ),
      el(
        'div',
        { style: { ...PILL, 'border-radius': 999 }, on: { mouseenter: point('start') } },
        roundButton(
          'Start meeting',
          'voice-bar-start',
          27,
          () => say('voice-bar-action', 'start'),
          el('span', { className: 'rounded-full', style: { width: 9, height: 9, background: TONES.danger } }),
        ),
      ),
    );
  }

  private drawPill(p: Presentation): HTMLElement {
    const v = this.v;
    const fixed = p.size === 'fixed';
    const hasCancel = p.buttons.includes('cancel');
    const keep = v.state === 'memo' ? keepLabel(v.status) : null;
    const click = pillClick(p);
    let meter: HTMLElement | null = null;
    if (p.mark === 'wave' || p.mark === 'quiet-wave') {
      const heights = p.mark === 'wave' ? v.levels.map(barHeight) : QUIET_HEIGHTS;
      const bars = heights.map((h) =>
        el('span', { style: { width: 2.25, height: h, 'border-radius': 1, background: TONES[p.tone] }, attrs: { 'data-height': String(h) } }),
      );
      if (p.mark === 'wave') this.meter = bars;
      meter = el('div', { className: 'flex items-center', testid: 'voice-bar-meter', style: { height: 15, gap: 1.5 } }, ...bars);
    }
    return el(
      'div',
      {
        // Never wider than the window: a text too long for it is cut at its end, not at both.
        className: 'flex max-w-full items-center overflow-hidden rounded-full',
        testid: 'voice-bar-pill',
        style: {
          ...PILL,
          height: 27,
          ...(fixed ? { width: 126 } : {}),
          padding: fixed ? `0 ${hasCancel ? 4.5 : 10.5}px` : '0 12px',
          gap: fixed ? 7.5 : 9,
          cursor: click ? 'pointer' : 'default',
        },
        on: {
          mouseenter: () => this.set({ hover: true }),
          mouseleave: () => this.set({ hover: false }),
          click: () => click && say(click.event, click.payload),
        },
      },
      hasCancel && roundButton('Cancel (Esc)', 'voice-bar-cancel', 18, () => say('voice-bar-cancel'), icon(CLOSE_ICON, 10)),
      meter,
      hasCancel &&
        p.buttons.includes('dictate') &&
        roundButton('Done', 'voice-bar-done', 18, () => say('voice-bar-dictate'), icon(CHECK_ICON, 11)),
      p.mark === 'dot' &&
        el('span', { className: 'shrink-0 rounded-full', testid: 'voice-bar-dot', style: { width: 6, height: 6, background: TONES[p.tone] } }),
      p.text && el('span', { className: 'min-w-0 truncate whitespace-pre', testid: 'voice-bar-text' }, p.text),
      p.buttons.includes('add') && pillButton('Add', 'shrink-0 font-medium', () => say('voice-bar-remember-answer', true)),
      p.buttons.includes('not-now') && pillButton('Not now', 'shrink-0 opacity-70', () => say('voice-bar-remember-answer', false)),
      v.state === 'memo' && keep && pillButton(keep, 'shrink-0', () => say('quick-note-keep'), 'voice-bar-keep'),
      v.state === 'memo' && pillButton('Stop', 'shrink-0 font-medium', () => say('quick-note-stop'), 'voice-bar-stop'),
    );
  }
}

// Draws the voice bar into `root` and starts listening; `failed` takes an error that stopped it.
export function mount(root: HTMLElement, failed: (error: unknown) => void): VoiceBarView {
  const view = new VoiceBarView(root, failed);
  view.start().catch(failed);
  return view;
}
