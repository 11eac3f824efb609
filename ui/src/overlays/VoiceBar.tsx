// The voice bar's root view: the pill at the bottom of the screen. The dictation worker sends a
// state name and the view draws that state's presentation, bottom-centred on a transparent
// window; it answers with events and may copy the unpasted text.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type MouseEvent } from 'react';

import { makeIcon } from '../pieces/icons';
import { VOICE_BAR_CONFIG_EVENT, VOICE_BAR_READY_EVENT, readVoiceBarConfig } from '../pieces/voiceBar';
import { CheckIcon, CloseIcon } from '../pieces/x';
import { emit, invoke, listen } from '../shell';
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

const MicIcon = makeIcon(['M12 4a3 3 0 013 3v5a3 3 0 01-6 0V7a3 3 0 013-3z', 'M5 11a7 7 0 0014 0', 'M12 18v3'], 'MicIcon');

const TONES: Record<Tone, string> = {
  mute: 'var(--bar-mute)',
  accent: 'var(--bar-accent)',
  danger: 'var(--bar-danger)',
  warn: 'var(--bar-warn)',
};

const COLOURS = {
  '--bar-bg': 'rgb(24 24 27 / 0.94)',
  '--bar-line': 'rgb(255 255 255 / 0.12)',
  '--bar-ink': 'rgb(244 244 245)',
  '--bar-scrim': 'rgb(0 0 0 / 0.12)',
  '--bar-mute': 'rgb(161 161 170)',
  '--bar-accent': 'rgb(96 165 250)',
  '--bar-danger': 'rgb(239 68 68)',
  '--bar-warn': 'rgb(251 191 36)',
} as CSSProperties;

const PILL: CSSProperties = {
  background: 'var(--bar-bg)',
  border: '1px solid var(--bar-line)',
  boxShadow: '0 4px 16px var(--bar-scrim)',
  color: 'var(--bar-ink)',
};

const HINT_MS = 6_000;
const MIC_NAME_MS = 2_000;
const CARD_MS = 20_000;
const COPIED_MS = 1_500;

const say = (event: string, payload?: unknown) => void emit(event, payload).catch(() => {});

function Meter({ mark, levels, tone }: { mark: Presentation['mark']; levels: number[]; tone: Tone }) {
  const heights = mark === 'wave' ? levels.map(barHeight) : QUIET_HEIGHTS;
  return (
    <div data-testid="voice-bar-meter" className="flex items-center" style={{ height: 15, gap: 1.5 }}>
      {heights.map((h, i) => (
        <span
          key={i}
          data-height={h}
          style={{ width: 2.25, height: h, borderRadius: 1, background: TONES[tone] }}
        />
      ))}
    </div>
  );
}

// A round icon button, named for assistive technology only: a `title` would make the web view
// show its own tooltip on top of the hint the bar draws above the pill for the button.
function RoundButton(props: { label: string; size: number; onClick: () => void; children: React.ReactNode; testid: string }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      data-testid={props.testid}
      onClick={(e: MouseEvent) => {
        e.stopPropagation();
        props.onClick();
      }}
      className="flex shrink-0 items-center justify-center rounded-full hover:bg-white/10"
      style={{ width: props.size, height: props.size }}
    >
      {props.children}
    </button>
  );
}

export default function VoiceBar() {
  const [state, setState] = useState('hidden');
  const [levels, setLevels] = useState<number[]>(() => Array(LEVEL_COUNT).fill(0));
  const [status, setStatus] = useState<RecordingStatus>(INITIAL_STATUS);
  const [hover, setHover] = useState(false);
  const [keys, setKeys] = useState({ dictate: '', start: '' });
  const [local, setLocal] = useState(false);
  const [pointing, setPointing] = useState<'dictate' | 'start' | null>(null);
  const [remember, setRemember] = useState<{ heard: string; meant: string } | null>(null);
  const [unpasted, setUnpasted] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [polishHint, setPolishHint] = useState<string | null>(null);
  const [micName, setMicName] = useState('');
  const [voiceReason, setVoiceReason] = useState<string | null>(null);

  const hintTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const micTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;

  // The card's close timer: paused while the pointer is in the card.
  const card = useRef<{ timer: ReturnType<typeof setTimeout> | null; left: number; started: number }>({
    timer: null,
    left: 0,
    started: 0,
  });
  const stopCardTimer = useCallback(() => {
    if (card.current.timer) clearTimeout(card.current.timer);
    card.current.timer = null;
  }, []);
  const startCardTimer = useCallback(
    (ms: number) => {
      stopCardTimer();
      card.current.left = ms;
      card.current.started = Date.now();
      card.current.timer = setTimeout(() => {
        card.current.timer = null;
        say('voice-bar-unpasted-close');
      }, ms);
    },
    [stopCardTimer],
  );

  const showMicName = useCallback((name: string) => {
    if (micTimer.current) clearTimeout(micTimer.current);
    micTimer.current = null;
    setMicName(name);
    if (live.current) micTimer.current = setTimeout(() => setMicName(''), MIC_NAME_MS);
  }, []);

  const onState = useCallback(
    (s: string) => {
      if (s === 'holding' || s === 'memo') setLevels(Array(LEVEL_COUNT).fill(0));
      const nowLive = isLive(s);
      if (nowLive !== live.current) {
        live.current = nowLive;
        if (micTimer.current) clearTimeout(micTimer.current);
        micTimer.current = null;
        if (!nowLive) setMicName('');
        else setMicName((name) => {
          if (name) micTimer.current = setTimeout(() => setMicName(''), MIC_NAME_MS);
          return name;
        });
      }
      if (s === 'memo') setStatus((st) => ({ ...st, ms: 0 }));
      setHover(false);
      setPointing(null);
      const previous = stateRef.current;
      stateRef.current = s;
      setState(s);
      if (hintTimer.current) clearTimeout(hintTimer.current);
      setPolishHint(null);
      if (s === 'unpasted' && previous !== 'unpasted') {
        setCopied(false);
        startCardTimer(CARD_MS);
      } else if (s !== 'unpasted' && previous === 'unpasted') {
        stopCardTimer();
        setUnpasted(null);
        setCopied(false);
      }
      if (s === 'idle') say('voice-bar-idle');
    },
    [startCardTimer, stopCardTimer],
  );

  useEffect(() => {
    let on = true;
    const stops = [
      listen<string>('voice-bar', (e) => typeof e.payload === 'string' && onState(e.payload)),
      listen<number>('voice-level', (e) => typeof e.payload === 'number' && setLevels((l) => pushLevel(l, e.payload))),
      listen<string>('voice-mic', (e) => showMicName(typeof e.payload === 'string' ? e.payload : '')),
      listen<RecordingStatus>('notes_status', (e) => e.payload && setStatus({ ...INITIAL_STATUS, ...e.payload })),
      listen<boolean>('voice-bar-hover', (e) => {
        setHover(e.payload === true);
        if (e.payload !== true) setPointing(null);
      }),
      listen(VOICE_BAR_CONFIG_EVENT, (e) => {
        const c = readVoiceBarConfig(e.payload);
        setKeys(c.keys);
        setLocal(c.local);
      }),
      listen<[string, string]>('voice-bar-remember', (e) => {
        const p = e.payload;
        if (Array.isArray(p) && p.length === 2) setRemember({ heard: String(p[0]), meant: String(p[1]) });
      }),
      listen<string>('voice-bar-unpasted', (e) => setUnpasted(typeof e.payload === 'string' ? e.payload : null)),
      listen<string>('voice-bar-reason', (e) => setVoiceReason(typeof e.payload === 'string' ? e.payload : null)),
      listen<string>('voice-bar-polish-hint', (e) => {
        if (hintTimer.current) clearTimeout(hintTimer.current);
        setPolishHint(typeof e.payload === 'string' ? e.payload : null);
        hintTimer.current = setTimeout(() => setPolishHint(null), HINT_MS);
      }),
    ];
    void Promise.all(stops).then(() => {
      if (on) say(VOICE_BAR_READY_EVENT);
    });
    return () => {
      on = false;
      for (const s of stops) void s.then((f) => f());
      if (hintTimer.current) clearTimeout(hintTimer.current);
      if (micTimer.current) clearTimeout(micTimer.current);
      stopCardTimer();
    };
  }, [onState, showMicName, stopCardTimer]);

  const copy = useCallback(async () => {
    if (copied) return;
    const ok = await invoke<boolean>('copy_unpasted').catch(() => false);
    if (ok !== true) return;
    setCopied(true);
    setUnpasted(null);
    startCardTimer(COPIED_MS);
  }, [copied, startCardTimer]);

  const p = present({ state, status, hover, remember, polishHint, local, micName, voiceReason });
  if (p.size === 'none') return null;

  const frame = (child: React.ReactNode, hint: string | null) => (
    <div
      data-testid="voice-bar"
      data-state={state}
      className="flex h-full w-full select-none flex-col items-center justify-end pb-1 text-[12px]"
      style={COLOURS}
    >
      {hint && (
        <div data-testid="voice-bar-hint" className="mb-1 rounded-full px-2 py-0.5 text-[11px]" style={PILL}>
          {hint}
        </div>
      )}
      {child}
    </div>
  );

  if (p.size === 'card') {
    return frame(
      <div
        data-testid="voice-bar-card"
        className="flex flex-col gap-2 rounded-xl p-3"
        style={{ ...PILL, width: 420 }}
        onMouseEnter={() => {
          if (!card.current.timer || copied) return;
          clearTimeout(card.current.timer);
          card.current.timer = null;
          card.current.left -= Date.now() - card.current.started;
        }}
        onMouseLeave={() => {
          if (!card.current.timer && !copied) startCardTimer(Math.max(0, card.current.left));
        }}
      >
        <div className="flex items-center gap-2">
          <span className="flex-1 font-medium">Couldn't paste. Your text is here.</span>
          <RoundButton label="Close" testid="voice-bar-card-close" size={18} onClick={() => say('voice-bar-unpasted-close')}>
            <CloseIcon size={12} />
          </RoundButton>
        </div>
        {unpasted && !copied && (
          <p data-testid="voice-bar-card-text" className="line-clamp-3 break-words">
            {unpasted}
          </p>
        )}
        <button
          type="button"
          data-testid="voice-bar-copy"
          onClick={() => void copy()}
          className="self-start rounded-md bg-white/10 px-3 py-1 hover:bg-white/20"
        >
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>,
      null,
    );
  }

  if (p.size === 'idle') {
    const named = pointing === 'dictate' ? 'Dictate' : pointing === 'start' ? 'Start meeting' : null;
    const key = pointing ? keys[pointing] : '';
    const hint = named ? (key ? `${named} ${key}` : named) : p.hint;
    return frame(
      p.buttons.length === 0 ? (
        <div data-testid="voice-bar-rest" className="rounded-full" style={{ ...PILL, width: 36, height: 7.5 }} />
      ) : (
        <div className="flex items-center" style={{ gap: 4.5 }} onMouseLeave={() => setPointing(null)}>
          <div onMouseEnter={() => setPointing('dictate')} style={{ ...PILL, borderRadius: 999 }}>
            <RoundButton label="Dictate" testid="voice-bar-dictate" size={27} onClick={() => say('voice-bar-dictate')}>
              <MicIcon size={14} />
            </RoundButton>
          </div>
          <div onMouseEnter={() => setPointing('start')} style={{ ...PILL, borderRadius: 999 }}>
            <RoundButton label="Start meeting" testid="voice-bar-start" size={27} onClick={() => say('voice-bar-action', 'start')}>
              <span className="rounded-full" style={{ width: 9, height: 9, background: TONES.danger }} />
            </RoundButton>
          </div>
        </div>
      ),
      hint,
    );
  }

  const fixed = p.size === 'fixed';
  const hasCancel = p.buttons.includes('cancel');
  const keep = state === 'memo' ? keepLabel(status) : null;
  const click = pillClick(p);
  return frame(
    <div
      data-testid="voice-bar-pill"
      className="flex items-center overflow-hidden rounded-full"
      style={{
        ...PILL,
        height: 27,
        width: fixed ? 126 : undefined,
        padding: fixed ? `0 ${hasCancel ? 4.5 : 10.5}px` : '0 12px',
        gap: fixed ? 7.5 : 9,
        cursor: click ? 'pointer' : 'default',
      }}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => click && say(click.event, click.payload)}
    >
      {hasCancel && (
        <RoundButton label="Cancel (Esc)" testid="voice-bar-cancel" size={18} onClick={() => say('voice-bar-cancel')}>
          <CloseIcon size={10} />
        </RoundButton>
      )}
      {(p.mark === 'wave' || p.mark === 'quiet-wave') && <Meter mark={p.mark} levels={levels} tone={p.tone} />}
      {hasCancel && p.buttons.includes('dictate') && (
        <RoundButton label="Done" testid="voice-bar-done" size={18} onClick={() => say('voice-bar-dictate')}>
          <CheckIcon size={11} />
        </RoundButton>
      )}
      {p.mark === 'dot' && (
        <span data-testid="voice-bar-dot" className="shrink-0 rounded-full" style={{ width: 6, height: 6, background: TONES[p.tone] }} />
      )}
      {p.text && (
        <span data-testid="voice-bar-text" className="truncate whitespace-pre">
          {p.text}
        </span>
      )}
      {p.buttons.includes('add') && (
        <button type="button" className="shrink-0 font-medium" onClick={(e) => (e.stopPropagation(), say('voice-bar-remember-answer', true))}>
          Add
        </button>
      )}
      {p.buttons.includes('not-now') && (
        <button type="button" className="shrink-0 opacity-70" onClick={(e) => (e.stopPropagation(), say('voice-bar-remember-answer', false))}>
          Not now
        </button>
      )}
      {state === 'memo' && keep && (
        <button type="button" data-testid="voice-bar-keep" className="shrink-0" onClick={(e) => (e.stopPropagation(), say('quick-note-keep'))}>
          {keep}
        </button>
      )}
      {state === 'memo' && (
        <button type="button" data-testid="voice-bar-stop" className="shrink-0 font-medium" onClick={(e) => (e.stopPropagation(), say('quick-note-stop'))}>
          Stop
        </button>
      )}
    </div>,
    p.hint,
  );
}
