// Above the live transcript: who is on the call and the open to-dos with them. The names come
// from the call application, or the user picks them when asked; picked names, the dismissal
// and the moment the meeting was first shown last for the run.
import { useEffect, useMemo, useState } from 'react';

import { useNotices } from '../common/notices';
import { useAnswers } from './AnswersPanel';
import type { Note } from './noteRules';
import { NoteAskBox } from './NoteView';
import { invoke } from '../shell';
import { callHistoryStrip, dueLabel, matchPeople, peopleForCall } from '../todos/rules';
import { useTodos } from '../todos/todoState';
import { useMeetings } from './useMeetings';

const picks = new Map<number, string[]>();
const dismissedCalls = new Set<number>();
const shownSince = new Map<number, number>();

export function CallPeople({ noteId }: { noteId: number }) {
  const { state } = useMeetings();
  const todoState = useTodos();
  const notices = useNotices();
  if (!shownSince.has(noteId)) shownSince.set(noteId, Date.now());
  const [picked, setPicked] = useState<string[]>(() => picks.get(noteId) ?? []);
  const [dismissed, setDismissed] = useState(() => dismissedCalls.has(noteId));
  const [known, setKnown] = useState<string[]>([]);
  const [query, setQuery] = useState('');

  useEffect(() => {
    invoke<string[]>('known_people').then(
      (names) => setKnown(Array.isArray(names) ? names : []),
      () => setKnown([]),
    );
  }, []);

  const { people, ask } = peopleForCall(state.status.people ?? [], picked, state.status.ms, dismissed);
  const strip = useMemo(
    () => (people.length ? callHistoryStrip(todoState.todos, people, noteId, shownSince.get(noteId)!) : null),
    [todoState.todos, people, noteId],
  );
  const dismiss = () => {
    dismissedCalls.add(noteId);
    setDismissed(true);
  };
  const pick = async (name: string) => {
    try {
      await invoke('add_note_people', { noteId, names: [name] });
      const next = [...picked, name];
      picks.set(noteId, next);
      setPicked(next);
    } catch {
      notices.show({ text: 'Could not save who was on this call', kind: 'error' });
    }
  };

  const matches = matchPeople(known, query);
  return (
    <>
      {ask && known.length > 0 && (
        <div data-testid="call-people" className="rounded-md border border-zinc-200 bg-white p-2 text-sm">
          <div className="flex items-center">
            <span className="flex-1 font-medium">Who's on this call?</span>
            <button type="button" aria-label="Dismiss" className="text-zinc-500" onClick={dismiss}>
              ✕
            </button>
          </div>
          <p className="text-xs text-zinc-500">Pick people to see your open to-dos with them.</p>
          <input
            aria-label="Search people"
            placeholder="Search people"
            className="mt-1 w-full rounded border border-zinc-300 px-2 py-0.5"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {matches.length === 0 ? (
            <p className="mt-1 text-xs text-zinc-500">No one by that name in your notes</p>
          ) : (
            <div className="mt-1 flex flex-wrap gap-1">
              {matches.map((name) => {
                const chosen = picked.includes(name);
                return (
                  <button
                    key={name}
                    type="button"
                    disabled={chosen}
                    className="rounded-full border border-zinc-300 px-2 text-xs disabled:bg-zinc-100"
                    onClick={() => void pick(name)}
                  >
                    {chosen ? `✓ ${name}` : name}
                  </button>
                );
              })}
            </div>
          )}
        </div>
      )}
      {strip && (
        <details open data-testid="call-strip" className="rounded-md bg-sky-50 p-2 text-sm">
          <summary className="flex cursor-pointer items-center">
            <span className="flex-1">{strip.label}</span>
            <button type="button" aria-label="Dismiss" className="text-zinc-500" onClick={dismiss}>
              ✕
            </button>
          </summary>
          <ul className="mt-1 flex flex-col gap-0.5">
            {strip.todos.map((t) => {
              const done = t.status === 'done';
              return (
                <li key={t.id} className="flex items-center gap-2">
                  <input
                    type="checkbox"
                    aria-label={done ? 'Mark as not done' : 'Mark as done'}
                    checked={done}
                    onChange={() => void todoState.setStatus(t, done ? 'open' : 'done')}
                  />
                  <span className={done ? 'line-through text-zinc-400' : ''}>
                    {t.text}
                    {t.owner !== 'me' ? ` · ${t.owner}` : ''}
                  </span>
                  <span className="text-xs text-zinc-500">{dueLabel(t, todoState.today)}</span>
                </li>
              );
            })}
          </ul>
        </details>
      )}
    </>
  );
}

// The Ask box of the live meeting, over the lines heard so far; while Live Answers is on, a
// typed question goes to it.
export function LiveAsk() {
  const { state } = useMeetings();
  const answers = useAnswers();
  const live = state.liveNote;
  if (!live) return null;
  const note: Note = { id: live.id, status: 'recording', cleanup_mode: live.cleanup_mode, segments: state.lines, notes: null };
  return <NoteAskBox note={note} liveId={live.id} onLiveQuestion={(q) => answers.typed(q)} />;
}
