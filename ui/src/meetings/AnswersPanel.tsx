// The Live Answers panel of the live view: its controls row, the shown answer with the earlier
// questions, the screen-recording card and the options sheet.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';

import { useFlag } from '../app/flags';
import { useFrame } from '../app/frame';
import { displayForm } from '../common/combo';
import { useNotices } from '../common/notices';
import { platform } from '../common/platform';
import { makeIcon } from '../pieces/icons';
import { CheckIcon } from '../pieces/x';
import { currentWindow, invoke, listen } from '../shell';
import {
  type Answer,
  type AnswersSession,
  MAX_DOCS,
  STOPPED,
  answersSession,
  closeDraft,
  counter,
  effectiveDocs,
  grouped,
  toggleDoc,
  unseen,
} from './answersPanel';
import { loadTypesetter, renderAnswer, typesetter } from './answersRender';
import { timeLabel } from './transcript';
import { useMeetings } from './useMeetings';

const PinIcon = makeIcon(['M12 17v5', 'M9 3h6l-1 6 3 4H7l3-4-1-6z'], 'PinIcon');
const CameraIcon = makeIcon(['M4 8h3l2-3h6l2 3h3v11H4z', 'M12 16a3 3 0 1 0 0-6 3 3 0 0 0 0 6z'], 'CameraIcon');
const CopyIcon = makeIcon(['M8 8h11v11H8z', 'M5 16V5h11'], 'CopyIcon');
const AgainIcon = makeIcon(['M20 12a8 8 0 1 1-2.3-5.7', 'M20 4v5h-5'], 'AgainIcon');
const OptionsIcon = makeIcon(['M4 7h10', 'M18 7h2', 'M4 17h4', 'M12 17h8', 'M16 5v4', 'M10 15v4'], 'OptionsIcon');

// The session of this window's meetings model, kept in step with the settings and flags.
export function useAnswers(): AnswersSession {
  const { model } = useMeetings();
  const frame = useFrame();
  const notices = useNotices();
  const answersFlag = useFlag('answers');
  const jev = useFlag('jev-questions');
  const session = answersSession(model, () => ({
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, handler),
    notify: (n) => notices.show(n),
    log: (m, e) => console.warn(m, e ?? ''),
    wallNow: () => Date.now(),
    storeFlag: (k, v) => localStorage.setItem(k, v),
    requestNotepad: (on) => frame.requestNotepad(on),
    showMain: () => {
      const w = currentWindow();
      void w.show().then(() => w.setFocus());
    },
  }));
  const s = frame.settings;
  useEffect(() => {
    session.setContext({
      cloudEnabled: s.cloudEnabled,
      answersSource: s.answersSource,
      liveAnswers: s.liveAnswers,
      answerInstructions: s.answerInstructions,
      answersAlwaysOn: s.answersAlwaysOn,
      openNotepadOnRecord: s.openNotepadOnRecord,
      shortcuts: s.shortcuts,
      flags: { answers: answersFlag, jev },
    });
  }, [session, s, answersFlag, jev]);
  useSyncExternalStore(
    (fn) => session.subscribe(fn),
    () => session.state,
  );
  return session;
}

// Renders an answer's text; the typesetter loads on first use and the answer is typeset again
// once it is there.
export function AnswerText({ text }: { text: string }) {
  const [tex, setTex] = useState(typesetter());
  useEffect(() => {
    if (!tex) void loadTypesetter().then((t) => t && setTex(t));
  }, [tex]);
  const html = useMemo(() => renderAnswer(text, tex), [text, tex]);
  return <div className="answer-content text-[14px]" dangerouslySetInnerHTML={{ __html: html }} />;
}

function sourcesOf(a: Answer): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const s of a.sources ?? []) {
    const label = s.page != null ? `${s.source} · p.${s.page}` : s.source;
    if (seen.has(label)) continue;
    seen.add(label);
    out.push(label);
  }
  return out;
}

function AnswerCard({ a }: { a: Answer }) {
  return (
    <div data-testid="answer-card" className="rounded-md border border-zinc-200 p-3">
      <div className="mb-1 font-medium" title={`${timeLabel(a.asked_ms)} · Asked by ${a.speaker}`}>
        {a.question || 'The latest question'}
      </div>
      <AnswerText text={a.answer} />
      {sourcesOf(a).length > 0 && (
        <ul className="mt-2 text-xs text-zinc-500">
          {sourcesOf(a).map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

function PermissionCard({ onClose }: { onClose(): void }) {
  return (
    <div role="alert" data-testid="screen-permission" className="flex flex-col gap-1 rounded-md bg-amber-50 p-3 text-sm">
      <div className="flex items-center">
        <strong className="flex-1">{platform.screenCapture}</strong>
        <button aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
      <p>To capture your screen when you analyze it in Answers. Captures are sent only when you press Analyze.</p>
      <p className="text-xs">Quit and reopen Quill once the recording ends.</p>
    </div>
  );
}

function OptionsSheet({ session }: { session: AnswersSession }) {
  const frame = useFrame();
  const la = frame.settings.liveAnswers;
  const [docs, setDocs] = useState<string[]>([]);
  useEffect(() => {
    void invoke<{ name: string; status: string }[]>('kb_list')
      .then((list) => setDocs((Array.isArray(list) ? list : []).filter((d) => d.status === 'ready').map((d) => d.name)))
      .catch(() => setDocs([]));
  }, []);
  const chosen = effectiveDocs(la.documents, docs);
  const put = (patch: Partial<typeof la>) => void frame.updateSetting('liveAnswers', { ...la, ...patch });
  const cloudOff = !frame.settings.cloudEnabled;
  return (
    <section aria-label="Live Answers" className="flex flex-col gap-2 rounded-md border border-zinc-200 p-3 text-sm">
      <h3 className="font-semibold">Live Answers</h3>
      <fieldset className="flex flex-col gap-1">
        <legend className="text-xs text-zinc-500">Meeting</legend>
        {(
          [
            ['general', 'Any meeting'],
            ['behavioural', 'Questions about my work'],
            ['technical', 'Technical discussion'],
          ] as const
        ).map(([v, label]) => (
          <label key={v} className="flex items-center gap-2">
            <input type="radio" name="meetingType" checked={la.meetingType === v} onChange={() => put({ meetingType: v })} />
            {label}
          </label>
        ))}
      </fieldset>
      <fieldset className="flex flex-col gap-1">
        <legend className="text-xs text-zinc-500">Knowledge to use</legend>
        <label className="flex items-center gap-2">
          <input
            type="checkbox"
            role="switch"
            checked={la.pastMeetingsSwitch === null ? (la.documents ?? []).length === 0 : la.pastMeetingsSwitch === 'on'}
            onChange={(e) => put({ pastMeetingsSwitch: e.target.checked ? 'on' : 'off' })}
          />
          Past meetings
        </label>
        {docs.length === 0 && <p className="text-xs text-zinc-500">Add notes, briefs or docs in Knowledge.</p>}
        {docs.length > MAX_DOCS && <p className="text-xs text-zinc-500">Up to 5 per meeting</p>}
        {docs.map((name) => {
          const on = chosen.includes(name);
          return (
            <label key={name} className="flex items-center gap-2">
              <input
                type="checkbox"
                checked={on}
                disabled={!on && chosen.length >= MAX_DOCS}
                onChange={() => put({ documents: toggleDoc(la.documents, docs, name) })}
              />
              {name}
            </label>
          );
        })}
      </fieldset>
      {!session.state.on && (
        <button
          className="self-start rounded bg-blue-600 px-2 py-1 text-white disabled:opacity-50"
          disabled={cloudOff}
          title={cloudOff ? 'Cloud is disabled.' : undefined}
          onClick={() => session.turnOn()}
        >
          Turn on Answers
        </button>
      )}
      <p className="text-xs text-zinc-500">Always get consent before recording others.</p>
    </section>
  );
}

// The switch in the live view's header.
export function AnswersSwitch() {
  const session = useAnswers();
  const frame = useFrame();
  const cloudOff = !frame.settings.cloudEnabled;
  return (
    <span className="flex items-center gap-1 whitespace-nowrap text-sm">
      <label className="flex items-center gap-1" title={cloudOff ? 'Cloud is disabled.' : undefined}>
        <input
          type="checkbox"
          role="switch"
          aria-label="Live Answers"
          checked={session.state.on}
          disabled={cloudOff}
          onChange={(e) => (e.target.checked ? session.turnOn() : session.turnOff(true))}
        />
        Live Answers
      </label>
      {cloudOff && (
        <button className="text-xs underline" onClick={() => frame.requestCloud(true)}>
          Turn on Cloud
        </button>
      )}
    </span>
  );
}

export function answersUnseen(session: AnswersSession): boolean {
  return unseen(session.state);
}

function tip(label: string, combination: string | undefined): string {
  return combination ? `${label} (${displayForm(combination)})` : label;
}

export function AnswersPanel() {
  const session = useAnswers();
  const frame = useFrame();
  const st = session.state;
  const keys = frame.settings.shortcuts;
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const notices = useNotices();
  const pages = grouped(st.answers);
  const shown = pages[st.page] ?? null;
  const earlier = pages.map((a, i) => ({ a, i })).filter(({ i }) => i !== st.page).reverse();
  const draftCard: Answer | null =
    st.analyzing && st.draft
      ? { asked_ms: st.draftMs, speaker: 'You', question: 'Screen', answer: closeDraft(st.draft), sources: [], mode: 'screen' }
      : null;

  const copy = () => {
    if (!shown) return;
    invoke('copy_text', { text: shown.answer })
      .catch(() => navigator.clipboard.writeText(shown.answer))
      .then(
        () => {
          setCopied(true);
          setTimeout(() => setCopied(false), 2_000);
        },
        () => notices.show({ text: 'Could not copy', kind: 'error' }),
      );
  };

  return (
    <div data-testid="answers-panel" className="flex flex-col gap-3">
      {st.on && (
        <div role="toolbar" aria-label="Answers" className="flex flex-wrap items-center gap-2 text-sm [&>button]:flex [&>button]:items-center">
          <button title="Stop answers. The recording and notes carry on." onClick={() => session.turnOff(true)}>
            Stop answers
          </button>
          <button aria-label="Previous answer" title={tip('Previous answer', keys.prevPage)} onClick={() => session.prev()}>
            ‹
          </button>
          <span data-testid="answers-counter" className="font-mono text-xs">
            {counter(st)}
          </span>
          <button aria-label="Next answer" title={tip('Next answer', keys.nextPage)} onClick={() => session.next()} className="relative">
            ›{unseen(st) && <span data-testid="next-dot" className="absolute -right-1 top-0 size-1.5 rounded-full bg-blue-600" />}
          </button>
          <button
            aria-label={st.pinned ? 'Unpin answer' : 'Pin answer'}
            title={tip(st.pinned ? 'Unpin answer' : 'Pin answer', keys.pinAnswer)}
            aria-pressed={st.pinned}
            onClick={() => session.pin()}
          >
            <PinIcon className={st.pinned ? 'text-blue-600' : undefined} />
          </button>
          <button
            aria-label="Answer the latest question in the last 60 s"
            title={tip('Answer the latest question in the last 60 s', keys.regenerateAnswer)}
            onClick={() => void session.latest()}
          >
            ⚡
          </button>
          <button
            aria-label={st.shots.length ? `Add a capture (${st.shots.length} queued)` : 'Capture the screen'}
            title={tip(st.shots.length ? `Add a capture (${st.shots.length} queued)` : 'Capture the screen', keys.captureScreen)}
            disabled={st.analyzing}
            onClick={() => void session.capture()}
          >
            <CameraIcon />
            {st.shots.length > 0 && <span className="text-xs">+{st.shots.length}</span>}
          </button>
          {st.shots.length > 0 && (
            <>
              <button disabled={st.analyzing} onClick={() => void session.analyze()}>
                {st.analyzing ? 'Analyzing…' : 'Analyze captures'}
              </button>
              <button onClick={() => session.clearShots()}>{st.analyzing ? 'Stop analyzing' : 'Clear captures'}</button>
            </>
          )}
          <button aria-label="Copy answer" title="Copy answer" disabled={!shown} onClick={copy}>
            {copied ? <CheckIcon /> : <CopyIcon />}
          </button>
          <button aria-label="Regenerate answer" title="Regenerate answer" disabled={!shown} onClick={() => void session.regenerate()}>
            <AgainIcon />
          </button>
          {st.shots.length === 0 && (
            <button aria-label="Live Answers options" title="Live Answers options" onClick={() => setOptionsOpen((o) => !o)}>
              <OptionsIcon />
            </button>
          )}
        </div>
      )}
      <section aria-label="Answers" className="flex flex-col gap-2">
        {!st.on && st.stopped && <p className="text-sm text-zinc-600">{STOPPED}</p>}
        {(optionsOpen || !st.on) && <OptionsSheet session={session} />}
        {st.permission && <PermissionCard onClose={() => session.closePermission()} />}
        {st.pending && <p className="text-sm text-zinc-500">Answering: {st.pending}</p>}
        {draftCard ? (
          <AnswerCard a={draftCard} />
        ) : shown ? (
          <AnswerCard a={shown} />
        ) : (
          st.on &&
          !st.pending && (
            <p className="text-sm text-zinc-500">When the other side asks a question, the answer shows here. Missed one? Press ⚡.</p>
          )
        )}
        {earlier.length > 0 && (
          <div>
            <h4 className="text-xs font-semibold uppercase text-zinc-500">Earlier questions</h4>
            <ul className="text-sm">
              {earlier.map(({ a, i }) => (
                <li key={a.asked_ms}>
                  <button className="text-left" onClick={() => session.goTo(i)}>
                    <span className="mr-2 font-mono text-xs text-zinc-500">{timeLabel(a.asked_ms)}</span>
                    {a.question || 'The latest question'}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
      </section>
    </div>
  );
}
