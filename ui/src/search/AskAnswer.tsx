// The answer of a question asked across all meetings and documents, with its sources.
import { useEffect, useMemo, useSyncExternalStore } from 'react';

import { useFrame } from '../app/frame';
import { AnswerText } from '../meetings/AnswersPanel';
import { invoke } from '../shell';
import { Asker, type AskState, sourceLabel } from './search';

export function useAsker(): Asker {
  const frame = useFrame();
  const deps = useMemo(() => ({ signedIn: (): boolean => false, cloudOn: (): boolean => false, facts: (): string => 'best_effort' }), []);
  deps.signedIn = () => frame.auth.authenticated;
  deps.cloudOn = () => frame.settings.cloudEnabled;
  deps.facts = () => frame.settings.liveAnswers.facts;
  const asker = useMemo(
    () =>
      new Asker({
        invoke: (cmd, args) => invoke(cmd, args),
        signedIn: () => deps.signedIn(),
        cloudOn: () => deps.cloudOn(),
        facts: () => deps.facts(),
      }),
    [deps],
  );
  useSyncExternalStore(
    (fn) => {
      asker.onChange = fn;
      return () => {
        asker.onChange = () => {};
      };
    },
    () => asker.state,
  );
  const cloud = frame.settings.cloudEnabled;
  useEffect(() => {
    if (cloud) asker.cloudTurnedOn();
  }, [cloud, asker]);
  return asker;
}

export function AskAnswer({ state, onOpened }: { state: AskState; onOpened?: () => void }) {
  const frame = useFrame();
  if (state.error)
    return (
      <div data-testid="ask-answer" className="text-[13px] text-zinc-700">
        {state.error}
        {state.error.startsWith('Cloud is disabled') && (
          <button type="button" className="ml-2 rounded border border-zinc-300 px-2 py-0.5 hover:bg-zinc-100" onClick={() => frame.requestCloud(true)}>
            Turn on Cloud
          </button>
        )}
      </div>
    );
  if (state.answer === null)
    return (
      <div data-testid="ask-answer" className="text-[13px] text-zinc-500">
        Reading your meetings and documents…
      </div>
    );
  return (
    <section data-testid="ask-answer" aria-label="Answer" className="flex flex-col gap-1.5">
      <AnswerText text={state.answer} />
      <div className="flex flex-wrap gap-1">
        {state.sources.map((s, i) =>
          s.noteId != null ? (
            <button
              key={i}
              type="button"
              className="rounded-full border border-zinc-300 px-2 py-0.5 text-[12px] hover:bg-zinc-100"
              onClick={() => {
                frame.openNoteAt(s.noteId!, s.startMs ?? null, '');
                onOpened?.();
              }}
            >
              {sourceLabel(s)}
            </button>
          ) : (
            <span key={i} className="rounded-full border border-zinc-200 px-2 py-0.5 text-[12px] text-zinc-600">
              {sourceLabel(s)}
            </span>
          ),
        )}
      </div>
    </section>
  );
}
