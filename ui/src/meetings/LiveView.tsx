// The live recording: the control row, the warning rows, the consent line, the title, and the
// tabs with the live transcript and the typed notes.
import { useEffect, useState } from 'react';

import { useFrame } from '../app/frame';
import { Hint } from '../common/Hint';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { AnswersPanel, AnswersSwitch, answersUnseen, useAnswers } from './AnswersPanel';
import { CONSENT_LINE, CONSENT_MS, clock, warnings } from './live';
import { FollowNewest } from './FollowNewest';
import { copyWithFallback } from './model';
import { CallPeople, LiveAsk } from './noteLive';
import { Transcript } from './Transcript';
import { shownPartials } from './transcript';
import { useMeetings } from './useMeetings';

// Per meeting, in the window's memory: when the view first saw it, and whether the consent line
// was dismissed.
const firstSeen = new Map<number, number>();
const dismissed = new Set<number>();

function ConsentLine({ id }: { id: number }) {
  const notices = useNotices();
  if (!firstSeen.has(id)) firstSeen.set(id, Date.now());
  const left = CONSENT_MS - (Date.now() - firstSeen.get(id)!);
  const [shown, setShown] = useState(left > 0 && !dismissed.has(id));
  useEffect(() => {
    if (!shown) return;
    const t = setTimeout(() => setShown(false), Math.max(0, left));
    return () => clearTimeout(t);
  }, [shown, left]);
  if (!shown) return null;
  return (
    <div data-testid="consent" className="flex items-center gap-2 rounded-md bg-blue-50 px-3 py-1.5 text-sm">
      <span className="flex-1">Let people know you're taking notes.</span>
      <button
        className="underline"
        onClick={() =>
          copyWithFallback({ invoke, webCopy: (t) => navigator.clipboard.writeText(t), log: (m) => console.warn(m) }, CONSENT_LINE).then(
            () => notices.show({ text: 'Consent line copied', durationMs: 3_000 }),
            () => notices.show({ text: 'Could not copy', kind: 'error' }),
          )
        }
      >
        Copy consent line
      </button>
      <button
        aria-label="Dismiss"
        onClick={() => {
          dismissed.add(id);
          setShown(false);
        }}
      >
        ×
      </button>
    </div>
  );
}

export function LiveView({ localOnly, compact = false }: { localOnly: boolean; compact?: boolean }) {
  const { model, state } = useMeetings();
  const frame = useFrame();
  const [tab, setTab] = useState<'Transcript' | 'Answers' | 'My notes'>('Transcript');
  const [title, setTitle] = useState(state.title);
  useEffect(() => setTitle(state.title), [state.title]);
  const s = state.status;
  const live = state.liveNote;
  const disabled = state.busy;
  const rows = warnings(s);
  const lines = [...state.lines, ...shownPartials(state.partials, s.ms)];
  const local = localOnly || live?.cleanup_mode === 'local_only';
  const micLabel = s.paused ? 'Paused' : s.mic_muted ? 'Muted' : 'Listening';
  const answers = useAnswers();
  // Screen answers show only here: leaving the live view tells a running one to stop.
  useEffect(() => () => answers.left(), [answers]);

  const act = (key: string) => {
    switch (key) {
      case 'undo':
      case 'keep':
        return model.keepRecording();
      case 'reopen':
        return void model.reopenMicFromHint();
      case 'audioSettings':
      case 'accessibilitySettings':
        // The desktop has no privacy pane to open: Quill's own settings say what to check.
        return frame.openSettings();
    }
  };
  const actionLabel: Record<string, string> = {
    undo: 'Undo',
    reopen: 'Reopen mic',
    audioSettings: 'Open settings',
    keep: 'Keep recording',
    accessibilitySettings: 'Open settings',
  };

  return (
    <div data-testid="live-view" className="flex h-full flex-col gap-2 p-4">
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1 whitespace-nowrap text-sm" role="toolbar" aria-label="Recording">
        <span
          data-testid="status-dot"
          className={`size-2.5 rounded-full ${s.paused ? 'bg-zinc-400' : 'animate-recording bg-red-500'}`}
        />
        <span data-testid="elapsed" className="font-mono text-sm">
          {clock(state.elapsed)}
        </span>
        {local && (
          <span
            className="rounded bg-zinc-100 px-1.5 text-xs"
            title={
              localOnly
                ? 'Cloud is disabled: this meeting gets its transcript, no AI notes'
                : 'Kept as heard: this meeting gets its transcript, no AI notes'
            }
          >
            Local
          </span>
        )}
        <button disabled={disabled} title={s.mic_muted ? 'Unmute the mic' : 'Mute the mic'} onClick={() => model.toggleMute()}>
          {micLabel}
        </button>
        {/* The live view goes with the press: the web view's own tooltip would stay behind. */}
        <Hint text="End the recording">
          <button disabled={disabled} onClick={() => void model.stop()}>
            End
          </button>
        </Hint>
        <button disabled={disabled} onClick={() => (s.paused ? model.resume() : model.pause())}>
          {s.paused ? 'Resume' : 'Pause'}
        </button>
        <button disabled={disabled || s.paused} title="Bookmark this moment" onClick={() => void model.bookmark()}>
          Bookmark
        </button>
        {compact ? (
          <button className="ml-auto" onClick={() => frame.requestNotepad(false)}>
            Open full app
          </button>
        ) : (
          <>
            <AnswersSwitch />
            <button
              title="Side panel: a 360 px strip at the screen's edge, on top of other apps"
              onClick={() => frame.requestNotepad(true)}
            >
              Open side panel
            </button>
          </>
        )}
      </div>
      {(compact ? rows.slice(0, 1) : rows).map((w) => (
        <div key={w.key} data-warning={w.key} className="flex items-center gap-2 rounded-md bg-amber-50 px-3 py-1.5 text-sm">
          <span className="flex-1">{w.text}</span>
          {w.action && (
            <button className="underline" onClick={() => act(w.action!)}>
              {actionLabel[w.action]}
            </button>
          )}
        </div>
      ))}
      {live && <ConsentLine key={live.id} id={live.id} />}
      <SplitHint />
      {!compact && <input
        aria-label="Title"
        className="text-lg font-semibold"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
          if (e.key === 'Escape') setTitle(state.title);
        }}
        onBlur={() => {
          const t = title.trim();
          if (live && t && t !== state.title) void model.renameNote(live.id, t);
          else setTitle(state.title);
        }}
      />}
      <div role="tablist" className={`flex gap-3 ${compact ? 'text-xs' : 'text-sm'}`}>
        {(['Transcript', 'Answers', 'My notes'] as const).map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
            {t}
            {t === 'Answers' && tab !== 'Answers' && answersUnseen(answers) && (
              <span data-testid="answers-dot" className="ml-1 inline-block size-1.5 rounded-full bg-blue-600" />
            )}
          </button>
        ))}
      </div>
      {tab === 'Transcript' && live && <CallPeople key={live.id} noteId={live.id} />}
      {tab === 'Transcript' ? (
        <FollowNewest changed={lines} rows="[data-row]">
          {lines.length ? (
            <Transcript lines={lines} onEdit={(id, text) => void model.editLine(id, text)} />
          ) : (
            <p className="text-sm text-zinc-500">Listening. Your words will appear here.</p>
          )}
        </FollowNewest>
      ) : (
        <div className="min-h-0 flex-1 overflow-auto">
          {tab === 'Answers' && <AnswersPanel />}
          {tab === 'My notes' && (
            <textarea
              aria-label="My notes"
              className="h-full w-full rounded-md border border-zinc-200 p-2 text-sm"
              placeholder="My notes. Anything you type here gets priority in the summary."
              value={state.thoughts}
              onChange={(e) => model.typeThoughts(e.target.value)}
              onBlur={() => void model.flushThoughts()}
            />
          )}
        </div>
      )}
      {live?.cleanup_mode === 'cloud' && (
        <p className="text-xs text-zinc-500">After you stop, Quill names speakers and tidies the transcript.</p>
      )}
      <LiveAsk />
    </div>
  );
}

// The split hint: the call window could not be put beside the strip without Accessibility.
function SplitHint() {
  const frame = useFrame();
  if (frame.splitAnswer !== false || frame.settings.splitHintDismissed) return null;
  const dismiss = () => void frame.updateSetting('splitHintDismissed', true);
  return (
    <div data-testid="split-hint" className="flex items-center gap-2 rounded-md bg-sky-50 px-3 py-1.5 text-sm">
      <span className="flex-1">Allow Accessibility to put your meeting side by side</span>
      <button
        className="underline"
        onClick={() => {
          frame.openSettings();
          dismiss();
        }}
      >
        Allow
      </button>
      <button aria-label="Dismiss" onClick={dismiss}>
        ×
      </button>
    </div>
  );
}

// The window as the Notepad: only the live view, compact; "Starting…" until the recording runs.
export function NotepadView() {
  const { state } = useMeetings();
  const frame = useFrame();
  if (!state.recording)
    return (
      <div data-testid="notepad-starting" className="flex h-full items-center justify-center text-sm text-zinc-500">
        Starting…
      </div>
    );
  return <LiveView compact localOnly={!frame.settings.cloudEnabled} />;
}

export function RecordingBanner({ onBack }: { onBack(): void }) {
  const { state } = useMeetings();
  const s = state.status;
  const label = s.paused ? 'Paused' : s.catching_up || state.busy ? 'Catching up' : 'Recording';
  const tone = s.paused ? 'bg-zinc-400' : s.catching_up || state.busy ? 'bg-amber-500' : 'animate-recording bg-red-500';
  return (
    <button
      data-testid="recording-banner"
      className="flex w-full items-center gap-2 bg-zinc-900 px-4 py-1.5 text-sm text-white"
      onClick={onBack}
    >
      <span className={`size-2 rounded-full ${tone}`} />
      {label} {clock(state.elapsed)} · Back to recording
    </button>
  );
}
