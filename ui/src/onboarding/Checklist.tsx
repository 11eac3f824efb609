// The "Get set up" checklist in the expanded sidebar.
import { useEffect, useRef, useState } from 'react';

import { analytics } from '../app/flags';
import { useFrame, type PageId } from '../app/frame';
import { useNotices } from '../common/notices';
import { useVoiceState, voicePress } from '../common/voiceState';
import { invoke, listen } from '../shell';
import { CHECKLIST, type ChecklistStep, type Done, checklistView, countChecklist, newlyDone } from './checklist';

const PAGES: Record<ChecklistStep, PageId> = {
  dictate: 'dictation',
  meeting: 'notes',
  document: 'knowledge',
  word: 'dictionary',
};

export function Checklist({ ready, noteCount }: { ready: boolean; noteCount: number }) {
  const frame = useFrame();
  const notices = useNotices();
  const { settings, updateSetting } = frame;
  const [done, setDone] = useState<Done | null>(null);
  const [finishedThisRun, setFinished] = useState(false);
  const previous = useRef<Done | null>(null);
  const [tick, setTick] = useState(0);
  const voice = useVoiceState();
  const counting = ready && !settings.checklistDismissed;

  useEffect(() => {
    if (!counting) return;
    const stops = [
      listen('knowledge-changed', () => setTick((n) => n + 1)),
      listen('dictation-history-first', () => setTick((n) => n + 1)),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [counting]);

  const finishedStored = settings.checklistFinished;
  useEffect(() => {
    if (!counting) return;
    let live = true;
    void countChecklist((cmd, args) => invoke(cmd, args), noteCount).then((now) => {
      if (!live) return;
      for (const step of newlyDone(previous.current, now)) analytics().capture('checklist_done', { step });
      previous.current = now;
      setDone(now);
      if (CHECKLIST.every((s) => now[s.id]) && !finishedStored) {
        setFinished(true);
        updateSetting('checklistFinished', true).catch(() =>
          notices.show({ text: "Couldn't save that setting", kind: 'error', durationMs: 8_000 }),
        );
      }
    });
    return () => {
      live = false;
    };
  }, [counting, frame.page, noteCount, tick, finishedStored, updateSetting, notices]);

  const view = checklistView({
    ready,
    dismissed: settings.checklistDismissed,
    finishedThisRun,
    finishedStored,
    done,
  });
  if (view.kind === 'hidden') return null;
  const count = view.kind === 'allSet' ? CHECKLIST.length : view.count;
  const open = (id: ChecklistStep) => {
    const press = id === 'dictate' ? voicePress(voice, frame.auth.authenticated) : null;
    // Voice that can't come here is said, rather than a sign-in that couldn't help.
    if (press?.kind === 'why') notices.show({ id: 'voice-why', text: press.text, closable: true, durationMs: 8_000 });
    else if (press?.kind === 'signIn') frame.askForSignIn('dictation');
    else frame.openPage(PAGES[id]);
  };
  return (
    <div data-testid="checklist" className="rounded-lg bg-white/60 p-2 text-[12px]">
      <div className="flex items-center">
        <span className="font-medium text-zinc-700">{view.kind === 'allSet' ? 'All set' : 'Get set up'}</span>
        <button
          type="button"
          aria-label="Hide this checklist"
          title="Hide this checklist"
          className="ml-auto rounded px-1 text-zinc-500 hover:bg-zinc-200"
          onClick={() =>
            updateSetting('checklistDismissed', true).catch(() =>
              notices.show({ text: "Couldn't hide the checklist", kind: 'error', durationMs: 8_000 }),
            )
          }
        >
          ×
        </button>
      </div>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={CHECKLIST.length}
        aria-valuenow={count}
        className="my-1.5 h-1 rounded bg-zinc-200"
      >
        <div className="h-1 rounded bg-zinc-700" style={{ width: `${(count / CHECKLIST.length) * 100}%` }} />
      </div>
      {view.kind === 'steps' &&
        CHECKLIST.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            data-done={view.done[id]}
            className={`flex w-full items-center gap-1.5 py-0.5 text-left ${view.done[id] ? 'text-zinc-400 line-through' : ''}`}
            onClick={() => open(id)}
          >
            <span>{view.done[id] ? '✓' : '○'}</span>
            {label}
          </button>
        ))}
    </div>
  );
}
