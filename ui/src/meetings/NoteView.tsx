// The page of one meeting: its header with the actions on it, the Summary, Transcript, Answers
// and My notes tabs, and the Ask box at the foot. It shows the meeting the meetings model
// opened and calls that model's operations; to-dos come from the window's TodoState.
import { type ReactNode, useEffect, useMemo, useRef, useState } from 'react';

import { useFrame } from '../app/frame';
import { useNotices } from '../common/notices';
import { useVoiceState, voicePlaces } from '../common/voiceState';
import { invoke } from '../shell';
import { locateInTranscript, meetingTodoCount, openTodoCount, todosForActionItems, type Todo } from '../todos/rules';
import { useTodos } from '../todos/todoState';
import { AnswerText } from './AnswersPanel';
import { copyWithFallback } from './model';
import { NoteDialog } from './noteDialog';
import {
  type Note,
  type SavedAnswer,
  type TabId,
  askOff,
  assignChanges,
  assignRows,
  canGoBackToPrepared,
  canRegenerate,
  countLabel,
  deleteAsk,
  hasLines,
  heardButton,
  initialTab,
  linesOf,
  menuCloudOff,
  otherNames,
  ownerDue,
  ownerNeedsName,
  speakerPieces,
  startLabel,
  subtitle,
  summaryWithoutNotes,
  tabs,
  typeLabel,
  youSaid,
} from './noteRules';
import { ShareDialog } from './ShareDialog';
import { type ShareState, asShareState, sharedLabel } from './share';
import { Transcript } from './Transcript';
import { copyText, filterLines, speakerColor, speakers, timeLabel } from './transcript';
import { useMeetings } from './useMeetings';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : JSON.stringify(e));
const small = 'rounded-md border border-zinc-300 px-2 py-1 text-xs hover:bg-zinc-100 disabled:opacity-50';
const link = 'text-sky-700 underline disabled:opacity-50';

export function NoteView() {
  const { state } = useMeetings();
  const note = state.open as Note | null;
  if (!note) return null;
  return <NoteBody key={note.id} note={note} />;
}

function NoteBody({ note }: { note: Note }) {
  const { model, state } = useMeetings();
  const frame = useFrame();
  const todoState = useTodos();
  const notices = useNotices();
  const cloudOn = frame.settings.cloudEnabled;
  const liveId = state.liveNote?.id ?? null;
  const [tab, setTab] = useState<TabId>(() => initialTab(note));
  const [speaker, setSpeaker] = useState<string | null>(null);
  const [marked, setMarked] = useState<number | null>(null);
  const [answers, setAnswers] = useState<SavedAnswer[]>([]);
  const [shared, setShared] = useState<ShareState | null>(null);
  const [sharing, setSharing] = useState(false);
  const [assigning, setAssigning] = useState(false);
  const [menu, setMenu] = useState(false);
  const [confirm, setConfirm] = useState<'delete' | 'revoke' | null>(null);

  // The share state as read from the core, or as a publish or a revoke here left it, whichever
  // came last: a read's answer applies only when nothing was read or changed after it started,
  // so the opening read answering after a publish never takes the new link away again.
  const shareTurn = useRef(0);
  const changeShare = (s: ShareState | null) => {
    shareTurn.current++;
    setShared(s);
  };
  const readShare = () => {
    const turn = ++shareTurn.current;
    return invoke<unknown>('share_status', { noteId: note.id }).then(
      (s) => turn === shareTurn.current && setShared(asShareState(s)),
      () => {},
    );
  };
  useEffect(() => {
    void readShare();
    invoke<SavedAnswer[]>('list_answers', { noteId: note.id }).then(
      (a) => setAnswers(Array.isArray(a) ? a : []),
      () => setAnswers([]),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [note.id]);

  // A prepared meeting is held on My notes.
  const shownTab: TabId = note.status === 'prepared' ? 'thoughts' : tab;
  const changeTab = (t: TabId) => {
    setTab(t);
    setSpeaker(null);
    setMarked(null);
  };
  const showSpeaker = (who: string) => {
    setTab('transcript');
    setSpeaker(who);
    setMarked(null);
  };

  // A jump from another page to a moment of this meeting.
  const { jump, consumeJump } = frame;
  useEffect(() => {
    if (!jump || jump.note_id !== note.id) return;
    const at = locateInTranscript({ text: jump.text, at_ms: jump.at_ms } as Todo, note.segments ?? []);
    if (at !== null) {
      setTab('transcript');
      setSpeaker(null);
      setMarked(at);
    }
    consumeJump();
  }, [jump, note.id, note.segments, consumeJump]);

  const addTodo = async (text: string, atMs: number | null) => {
    if (await todoState.add(text, null, note.id, atMs)) notices.show({ text: 'Added to to-dos', durationMs: 3_000 });
  };

  const names = useMemo(() => otherNames(note), [note]);
  const linked = (text: string): ReactNode =>
    speakerPieces(text, names).map((p, i) =>
      p.speaker ? (
        <button
          key={i}
          type="button"
          data-testid="speaker-link"
          className="underline decoration-dotted underline-offset-2"
          onClick={() => showSpeaker(p.speaker!)}
        >
          {p.text}
        </button>
      ) : (
        <span key={i}>{p.text}</span>
      ),
    );

  return (
    <section data-page="note" data-testid="note-view" className="mx-auto flex w-full max-w-5xl flex-col gap-3 px-8 py-6">
      <Header
        note={note}
        shared={shared}
        liveId={liveId}
        cloudOn={cloudOn}
        menu={menu}
        setMenu={setMenu}
        confirm={confirm}
        setConfirm={setConfirm}
        onShare={() => setSharing(true)}
        onAssign={() => setAssigning(true)}
        onRevoked={() => changeShare(null)}
      />
      <div role="tablist" aria-label="Note sections" className="flex gap-1 border-b border-zinc-200">
        {tabs(answers.length > 0).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={shownTab === id}
            className={`px-3 py-1.5 text-sm ${shownTab === id ? 'border-b-2 border-zinc-900 font-medium' : 'text-zinc-500'}`}
            onClick={() => changeTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" style={{ fontSize: frame.settings.fontSize }}>
        {shownTab === 'summary' && <SummaryTab note={note} liveId={liveId} linked={linked} addTodo={addTodo} onAssign={() => setAssigning(true)} />}
        {shownTab === 'transcript' && (
          <TranscriptTab note={note} speaker={speaker} marked={marked} clearSpeaker={() => setSpeaker(null)} addTodo={addTodo} linked={linked} />
        )}
        {shownTab === 'answers' && <AnswersTab note={note} answers={answers} />}
        {shownTab === 'thoughts' && (
          <textarea
            aria-label="My notes"
            data-testid="my-notes"
            className="min-h-64 w-full rounded-md border border-zinc-300 p-2"
            defaultValue={note.thoughts ?? ''}
            onBlur={(e) => {
              if (e.target.value.trim() !== (note.thoughts ?? '').trim()) void model.editThoughts(note.id, e.target.value);
            }}
          />
        )}
      </div>
      <NoteAskBox note={note} liveId={liveId} />
      {sharing && (
        <ShareDialog
          note={note}
          shared={shared}
          onShared={changeShare}
          onClose={() => {
            setSharing(false);
            void readShare();
          }}
        />
      )}
      {assigning && <AssignSpeakers note={note} onClose={() => setAssigning(false)} />}
    </section>
  );
}

function Header(props: {
  note: Note;
  shared: ShareState | null;
  liveId: number | null;
  cloudOn: boolean;
  menu: boolean;
  setMenu(on: boolean): void;
  confirm: 'delete' | 'revoke' | null;
  setConfirm(c: 'delete' | 'revoke' | null): void;
  onShare(): void;
  onAssign(): void;
  onRevoked(): void;
}) {
  const { note, shared, menu, setMenu, confirm, setConfirm } = props;
  const { model, state } = useMeetings();
  const frame = useFrame();
  const todoState = useTodos();
  const notices = useNotices();
  const [editing, setEditing] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const title = note.title ?? '';
  const hasNotes = !!note.notes;
  const start = startLabel(note);
  // Greyed like Start meeting while voice isn't ready, saying why.
  const voice = useVoiceState();
  const record = voicePlaces(voice, frame.auth.authenticated).record;
  // Read once per transcript, not on every render (a tab switch, a menu): a day-long meeting has
  // tens of thousands of lines.
  const segs = note.segments;
  const people = useMemo(() => speakers(segs ?? []), [segs]);
  const assignable = useMemo(() => (segs ?? []).some((l) => l.stream !== 'mic' && l.speaker != null), [segs]);
  const newTodos = meetingTodoCount(todoState.todos, note.id);
  const open = openTodoCount(todoState.todos, note.id);

  useEffect(() => {
    if (!menu) return;
    const outside = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenu(false);
    };
    const escape = (e: KeyboardEvent) => e.key === 'Escape' && setMenu(false);
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [menu, setMenu]);

  const startRecording = async () => {
    if (state.recording) return notices.show({ text: 'Already recording', durationMs: 3_000 });
    if (await model.start(note.id)) frame.setLiveShown(true);
  };
  const backToPrepared = async () => {
    setMenu(false);
    try {
      const done = await invoke<boolean>('back_to_prepared', { noteId: note.id });
      if (done === false) notices.show({ text: "This meeting can't go back to prepared now.", kind: 'error' });
      else void model.openNote(note.id);
    } catch (e) {
      notices.show({ text: errorText(e), kind: 'error' });
    }
  };
  const remove = async (keepTodos: boolean) => {
    setConfirm(null);
    await model.deleteNote(note.id, keepTodos);
    void todoState.refresh();
  };
  const revoke = async () => {
    setConfirm(null);
    try {
      await invoke('share_revoke', { noteId: note.id });
      props.onRevoked();
      notices.show({ text: 'Link revoked', durationMs: 3_000 });
    } catch {
      notices.show({ text: "Couldn't revoke the link. Check your connection and try again.", kind: 'error' });
    }
  };
  const ask = deleteAsk(open, shared !== null);

  return (
    <header className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        <button type="button" className="text-sm text-zinc-600 hover:underline" onClick={() => void model.openNote(null)}>
          ‹ Meetings
        </button>
        <div className="flex-1" />
        {start && (
          <button
            type="button"
            className="rounded-md bg-zinc-900 px-3 py-1 text-sm text-white disabled:opacity-50"
            disabled={state.busy || state.memo || !record.enabled}
            title={record.why ?? undefined}
            onClick={() => void startRecording()}
          >
            {start}
          </button>
        )}
        <button type="button" title="Copy as Markdown" className={small} disabled={!hasNotes} onClick={() => void model.copyMarkdown(note.id)}>
          Copy
        </button>
        <button type="button" title="Copy as rich text, email, or create a link" className={small} disabled={!hasNotes} onClick={props.onShare}>
          Share
        </button>
        <div ref={menuRef} className="relative">
          <button type="button" aria-label="More actions" aria-expanded={menu} className={small} onClick={() => setMenu(!menu)}>
            ⋯
          </button>
          {menu && (
            <div role="menu" className="absolute right-0 z-30 mt-1 flex w-56 flex-col rounded-md border border-zinc-200 bg-white p-1 text-sm shadow-lg">
              <button type="button" role="menuitem" className="rounded px-2 py-1 text-left hover:bg-zinc-100 disabled:opacity-50" disabled={!hasNotes} onClick={() => (setMenu(false), void model.exportMarkdown(note.id))}>
                Export .md
              </button>
              <button
                type="button"
                role="menuitem"
                className="rounded px-2 py-1 text-left hover:bg-zinc-100 disabled:opacity-50"
                disabled={!canRegenerate(note, frame.settings.cloudEnabled)}
                onClick={() => (setMenu(false), void model.regenerate(note.id))}
              >
                <span className={`mr-1 inline-block ${note.status === 'processing' ? 'animate-spin' : ''}`}>↻</span>
                Regenerate summary
              </button>
              {menuCloudOff(note, frame.settings.cloudEnabled) && (
                <div className="px-2 py-1 text-xs text-zinc-500">
                  Cloud is disabled.{' '}
                  <button type="button" className={link} onClick={() => frame.requestCloud(true)}>
                    Turn on Cloud
                  </button>
                </div>
              )}
              {canGoBackToPrepared(note, props.liveId) && (
                <button type="button" role="menuitem" className="rounded px-2 py-1 text-left hover:bg-zinc-100" onClick={() => void backToPrepared()}>
                  Back to prepared
                </button>
              )}
              <button type="button" role="menuitem" className="rounded px-2 py-1 text-left text-red-600 hover:bg-zinc-100" onClick={() => (setMenu(false), setConfirm('delete'))}>
                Delete note
              </button>
            </div>
          )}
        </div>
      </div>
      {confirm === 'delete' && (
        <div data-testid="delete-ask" className="flex flex-wrap items-center gap-2 rounded-md bg-red-50 p-2 text-sm">
          {ask.question && <span className="font-medium">{ask.question}</span>}
          {ask.buttons.map((b) => (
            <button key={b.label} type="button" className={small} onClick={() => void remove(b.keepTodos)}>
              {b.label}
            </button>
          ))}
          <button type="button" className={small} onClick={() => setConfirm(null)}>
            Cancel
          </button>
          {ask.note && <span className="w-full text-xs text-zinc-600">{ask.note}</span>}
        </div>
      )}
      <div className="flex items-center gap-2">
        {editing ? (
          <input
            aria-label="Title"
            autoFocus
            defaultValue={title}
            className="flex-1 rounded border border-zinc-300 px-1 text-xl font-semibold"
            onFocus={(e) => e.target.select()}
            onKeyDown={(e) => {
              if (e.key === 'Escape') e.currentTarget.value = title;
              if (e.key === 'Enter' || e.key === 'Escape') e.currentTarget.blur();
            }}
            onBlur={(e) => {
              setEditing(false);
              const t = e.target.value.trim();
              if (t && t !== title) void model.renameNote(note.id, t);
            }}
          />
        ) : (
          <h1 className="cursor-text text-xl font-semibold" onClick={() => setEditing(true)}>
            {title}
          </h1>
        )}
        {!editing && (
          <button type="button" className="text-xs text-zinc-500 hover:underline" onClick={() => setEditing(true)}>
            Rename
          </button>
        )}
      </div>
      <div className="flex flex-wrap items-center gap-3 text-sm text-zinc-600">
        <span data-testid="note-subtitle">{subtitle(note)}</span>
        {shared && (
          <span data-testid="share-state">
            {sharedLabel(shared)}{' '}
            {confirm === 'revoke' ? (
              <span className="ml-1">
                Revoke? Anyone with the link loses access{' '}
                <button type="button" className={link} onClick={() => void revoke()}>
                  Revoke
                </button>{' '}
                <button type="button" className={link} onClick={() => setConfirm(null)}>
                  Cancel
                </button>
              </span>
            ) : (
              <button type="button" className={link} onClick={() => setConfirm('revoke')}>
                Revoke
              </button>
            )}
          </span>
        )}
        {hasLines(note) && (
          <span data-testid="speaker-chips" className="flex items-center gap-1">
            {people.map((p) => (
              <span
                key={p.who}
                title={p.who}
                className="inline-flex h-5 w-5 items-center justify-center rounded-full text-[10px] text-white"
                style={{ background: `hsl(${p.hue} 60% 45%)` }}
              >
                {p.initial}
              </span>
            ))}
            <span>{countLabel(people.length, 'speaker', 'speakers')}</span>
            {assignable && (
              <button type="button" className={link} onClick={props.onAssign}>
                · Assign speakers
              </button>
            )}
          </span>
        )}
        {note.status !== 'processing' && newTodos > 0 && (
          <button type="button" title="Open To-dos for this meeting" className={link} onClick={() => frame.openTodos({ meeting: note.id })}>
            {countLabel(newTodos, 'new to-do', 'new to-dos')}
          </button>
        )}
      </div>
    </header>
  );
}

function AddTodo(props: { onAdd(): void }) {
  return (
    <button type="button" title="Add to to-dos" aria-label="Add to to-dos" className="ml-1 text-xs text-zinc-400 hover:text-zinc-800" onClick={props.onAdd}>
      +
    </button>
  );
}

function List(props: { title: string; items: string[]; linked(t: string): ReactNode; addTodo(t: string): void }) {
  if (props.items.length === 0) return null;
  return (
    <div>
      <h3 className="mt-3 font-semibold">{props.title}</h3>
      <ul className="ml-5 list-disc">
        {props.items.map((t, i) => (
          <li key={i}>
            {props.linked(t)}
            <AddTodo onAdd={() => props.addTodo(t)} />
          </li>
        ))}
      </ul>
    </div>
  );
}

function SummaryTab(props: {
  note: Note;
  liveId: number | null;
  linked(t: string): ReactNode;
  addTodo(text: string, atMs: number | null): Promise<void>;
  onAssign(): void;
}) {
  const { note, linked } = props;
  const { model } = useMeetings();
  const frame = useFrame();
  const todoState = useTodos();
  const n = note.notes;
  const add = (t: string) => void props.addTodo(t, null);
  if (!n || note.status === 'processing' || note.status === 'prepared') {
    const s = summaryWithoutNotes(note, { signedIn: frame.auth.authenticated, cloudOn: frame.settings.cloudEnabled, liveId: props.liveId });
    return (
      <div data-testid="summary-empty" className="flex flex-col items-start gap-2 py-6 text-zinc-600">
        <p>{s.text}</p>
        {s.action === 'signIn' && (
          <button type="button" className={small} onClick={() => frame.askForSignIn('notes')}>
            Sign in
          </button>
        )}
        {(s.action === 'retry' || s.action === 'write') && (
          <button type="button" className={small} onClick={() => void model.regenerate(note.id)}>
            {s.action === 'retry' ? 'Retry' : 'Write summary'}
          </button>
        )}
        {s.action === 'writeWithCloud' && (
          <>
            <button type="button" className={small} onClick={() => void model.writeWithCloud(note.id)}>
              Write notes with Cloud
            </button>
            <p className="text-xs">
              Sends this meeting's transcript, bookmarks, My notes and related open to-dos to our AI providers to write the summary. They're
              processed, not stored. It then becomes a Cloud note, so Ask, Live Answers and later summaries can use it too. The note stays on
              this computer.
            </p>
          </>
        )}
        {s.action === 'turnOnCloud' && (
          <p>
            Cloud is disabled.{' '}
            <button type="button" className={link} onClick={() => frame.requestCloud(true)}>
              Turn on Cloud
            </button>
          </p>
        )}
      </div>
    );
  }
  const items = n.action_items ?? [];
  const itemTodos = todosForActionItems(items.length, todoState.todos, note.id);
  return (
    <div data-testid="summary" className="flex flex-col">
      <span className="text-xs uppercase text-zinc-500">{typeLabel(n.type ?? note.type)}</span>
      {note.status === 'failed' && (
        <p className="text-sm text-red-600">
          Summary didn't finish ·{' '}
          <button type="button" className={link} onClick={() => void model.regenerate(note.id)}>
            Retry
          </button>
        </p>
      )}
      {n.overview && <p className="mt-2">{linked(n.overview)}</p>}
      {n.sections && n.sections.length > 0
        ? n.sections.map((sec, i) => (
            <div key={i}>
              <h3 className="mt-3 font-semibold">{linked(sec.heading)}</h3>
              <ul className="ml-5 list-disc">
                {sec.bullets.map((b, j) => (
                  <li key={j}>
                    {linked(b.text)}
                    <AddTodo onAdd={() => add(b.text)} />
                    {b.sub && b.sub.length > 0 && (
                      <ul className="ml-5 list-[circle]">
                        {b.sub.map((s, k) => (
                          <li key={k}>
                            {linked(s)}
                            <AddTodo onAdd={() => add(s)} />
                          </li>
                        ))}
                      </ul>
                    )}
                  </li>
                ))}
              </ul>
            </div>
          ))
        : <List title="Summary" items={n.summary ?? []} linked={linked} addTodo={add} />}
      <List title="Decisions" items={n.decisions ?? []} linked={linked} addTodo={add} />
      {items.length > 0 && (
        <div data-testid="action-items">
          {ownerNeedsName(note) && (
            <p className="mt-3 text-sm text-zinc-600">
              Name the speakers so action items show who owns them{' '}
              <button type="button" className={link} onClick={props.onAssign}>
                Assign speakers
              </button>
            </p>
          )}
          <h3 className="mt-3 font-semibold">Action items</h3>
          <ul className="flex flex-col gap-1">
            {items.map((item, i) => {
              const todo = itemTodos[i];
              if (!todo)
                return (
                  <li key={i}>
                    • {linked(item.text)} {ownerDue(item.owner, item.due)}
                  </li>
                );
              const done = todo.status === 'done';
              return (
                <li key={i} className="flex items-center gap-2">
                  <input
                    type="checkbox"
                    aria-label={done ? 'Mark as not done' : 'Mark as done'}
                    checked={done}
                    onChange={() => void todoState.setStatus(todo, done ? 'open' : 'done')}
                  />
                  <span className={done ? 'line-through text-zinc-400' : ''}>
                    {linked(todo.text)} {ownerDue(todo.owner === 'me' ? null : todo.owner, todo.due_date ?? todo.due_text)}
                  </span>
                </li>
              );
            })}
          </ul>
        </div>
      )}
      <List title="Open questions" items={n.open_questions ?? []} linked={(t) => t} addTodo={add} />
      {n.highlights && n.highlights.length > 0 && (
        <div>
          <h3 className="mt-3 font-semibold">Highlights</h3>
          <ul className="ml-5 list-disc">
            {n.highlights.map((h, i) => (
              <li key={i}>
                <span className="mr-1 text-xs text-zinc-500">{timeLabel(h.at_ms)}</span>
                {h.text}
                <AddTodo onAdd={() => void props.addTodo(h.text, h.at_ms)} />
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function TranscriptTab(props: {
  note: Note;
  speaker: string | null;
  marked: number | null;
  clearSpeaker(): void;
  addTodo(text: string, atMs: number | null): Promise<void>;
  linked(t: string): ReactNode;
}) {
  const { note } = props;
  const { model } = useMeetings();
  const [query, setQuery] = useState('');
  const [copied, setCopied] = useState<string | null>(null);
  // The same lines while the transcript, the speaker and the query stay: a new array would group
  // the transcript again on a render that changed none of them.
  const shown = useMemo(() => filterLines(linesOf(note, props.speaker), query), [note.segments, props.speaker, query]);
  if ((note.segments ?? []).length === 0)
    return <p className="py-6 text-zinc-600">{note.status === 'prepared' ? 'Not recorded yet.' : 'No speech was captured.'}</p>;
  const copy = async () => {
    try {
      await copyWithFallback({ invoke, webCopy: (t) => navigator.clipboard.writeText(t), log: (m) => console.warn(m) }, copyText(shown));
      setCopied('Copied');
    } catch {
      setCopied('Could not copy');
    }
    setTimeout(() => setCopied(null), 2_000);
  };
  const n = note.notes;
  return (
    <div className="flex gap-6">
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="flex items-center gap-2">
          <input
            aria-label="Search transcript"
            placeholder="Search transcript"
            className="flex-1 rounded-md border border-zinc-300 px-2 py-1 text-sm"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          <button type="button" aria-label="Copy transcript" className={small} onClick={() => void copy()}>
            {copied ?? 'Copy transcript'}
          </button>
        </div>
        {props.speaker && (
          <p data-testid="speaker-filter" className="text-sm text-zinc-600">
            Only {props.speaker} ·{' '}
            <button type="button" className={link} onClick={props.clearSpeaker}>
              Show everyone
            </button>
          </p>
        )}
        {shown.length === 0 ? (
          <p className="text-zinc-600">No lines match.</p>
        ) : (
          <Transcript
            windowed
            lines={shown}
            marked={props.marked}
            onEdit={(id, text) => void model.editLine(id, text)}
            lineAction={(l) => <AddTodo onAdd={() => void props.addTodo(l.text, l.start_ms)} />}
          />
        )}
      </div>
      {n && ((n.action_items ?? []).length > 0 || (n.decisions ?? []).length > 0) && (
        <aside className="hidden w-64 shrink-0 text-sm min-[960px]:block">
          {(n.action_items ?? []).length > 0 && (
            <>
              <h3 className="font-semibold">Action items</h3>
              <ul className="ml-4 list-disc">
                {n.action_items!.map((a, i) => (
                  <li key={i}>
                    {props.linked(a.text)} {ownerDue(a.owner, a.due)}
                  </li>
                ))}
              </ul>
            </>
          )}
          {(n.decisions ?? []).length > 0 && (
            <>
              <h3 className="mt-3 font-semibold">Decisions</h3>
              <ul className="ml-4 list-disc">
                {n.decisions!.map((d, i) => (
                  <li key={i}>{props.linked(d)}</li>
                ))}
              </ul>
            </>
          )}
        </aside>
      )}
    </div>
  );
}

function AnswersTab({ note, answers }: { note: Note; answers: SavedAnswer[] }) {
  const said = useMemo(() => youSaid(answers, note.segments ?? []), [answers, note.segments]);
  return (
    <div className="flex flex-col gap-3">
      {answers.map((a, i) => {
        const sources = [...new Map((a.sources ?? []).map((s) => [`${s.source}\u0000${s.page ?? ''}`, s])).values()];
        return (
          <article key={`${a.asked_ms}-${i}`} data-testid="answer-card" className="rounded-lg border border-zinc-200 bg-white p-3">
            <h3 className="font-medium" title={`${timeLabel(a.asked_ms)} · Asked by ${a.speaker ?? ''}`}>
              {a.question}
            </h3>
            {said[i] && <p className="text-sm italic text-zinc-600">You said: “{said[i]}”</p>}
            <div className="mt-1">
              <AnswerText text={a.answer} />
            </div>
            {sources.length > 0 && (
              <p className="mt-1 text-xs text-zinc-500">
                {sources.map((s) => (s.page != null ? `${s.source} · p.${s.page}` : s.source)).join(', ')}
              </p>
            )}
          </article>
        );
      })}
    </div>
  );
}

// The Ask box; the live view shows it too, and hands typed questions to Live Answers while
// that is on (`onLiveQuestion`).
export function NoteAskBox({ note, liveId, onLiveQuestion }: { note: Note; liveId: number | null; onLiveQuestion?: (text: string) => void }) {
  const { state } = useMeetings();
  const frame = useFrame();
  const todoState = useTodos();
  const [question, setQuestion] = useState('');
  const [pending, setPending] = useState(false);
  const [answer, setAnswer] = useState<{ text: string; todos: number[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const recording = state.recording && liveId === note.id;
  const toLiveAnswers = recording && state.answersOn && !!onLiveQuestion;
  const off = askOff(note, {
    signedIn: frame.auth.authenticated,
    cloudOn: frame.settings.cloudEnabled,
    liveId,
    recording,
    answersOn: toLiveAnswers,
  });
  const facts = frame.settings.liveAnswers.facts;
  const run = (cmd: 'ask_note' | 'catch_up_note', args: Record<string, unknown>) => {
    if (!frame.auth.authenticated) return frame.askForSignIn('notes');
    setPending(true);
    setAnswer(null);
    setError(null);
    invoke<{ answer: string; todos?: number[] }>(cmd, { noteId: note.id, facts, ...args }).then(
      (a) => setAnswer({ text: a?.answer ?? '', todos: Array.isArray(a?.todos) ? a.todos : [] }),
      (e) => setError(errorText(e)),
    ).finally(() => setPending(false));
  };
  const ask = () => {
    const q = question.trim();
    if (!q || pending || off) return;
    if (toLiveAnswers) {
      onLiveQuestion!(q);
      setQuestion('');
      return;
    }
    run('ask_note', { question: q });
  };
  const named = answer ? answer.todos.map((id) => todoState.todos.find((t) => t.id === id)).filter((t): t is Todo => !!t) : [];
  return (
    <div data-testid="ask-box" className="sticky bottom-0 mt-4 flex flex-col gap-2 border-t border-zinc-200 bg-zinc-50 py-3">
      {pending && <p className="text-sm text-zinc-500">Thinking…</p>}
      {(answer || error) && (
        <div className="rounded-md bg-white p-2 text-sm">
          {error ? <p className="text-red-600">{error}</p> : <p data-testid="ask-answer" className="whitespace-pre-wrap">{answer!.text}</p>}
          {named.length > 0 && (
            <ul className="mt-1">
              {named.map((t) => (
                <li key={t.id} className={t.status === 'done' ? 'line-through text-zinc-400' : ''}>
                  {t.text}{' '}
                  {t.note_id != null && (
                    <button type="button" className={link} onClick={() => frame.openNoteAt(t.note_id!, t.at_ms, t.text)}>
                      {t.note_title ?? 'Meeting'}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          <button type="button" className="mt-1 text-xs text-zinc-500 hover:underline" onClick={() => (setAnswer(null), setError(null))}>
            Close answer
          </button>
        </div>
      )}
      <div className="flex gap-2">
        <input
          aria-label="Ask anything about this note"
          placeholder={toLiveAnswers ? 'Ask for an answer' : 'Ask anything about this meeting'}
          maxLength={1_000}
          disabled={!!off}
          className="flex-1 rounded-md border border-zinc-300 px-2 py-1.5 text-sm disabled:bg-zinc-100"
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && !e.nativeEvent.isComposing && ask()}
        />
        {recording && (
          <button type="button" className={small} disabled={pending || !!off} onClick={() => run('catch_up_note', {})}>
            What did I miss?
          </button>
        )}
      </div>
      {off && (
        <p data-testid="ask-off" className="text-xs text-zinc-500">
          {off.reason}
          {off.turnOnCloud && (
            <>
              {' '}
              <button type="button" className={link} onClick={() => frame.requestCloud(true)}>
                Turn on Cloud
              </button>
            </>
          )}
        </p>
      )}
    </div>
  );
}

function AssignSpeakers({ note, onClose }: { note: Note; onClose(): void }) {
  const { model } = useMeetings();
  const rows = useMemo(() => assignRows(note), [note]);
  const [fields, setFields] = useState<Record<number, string>>(() => Object.fromEntries(rows.map((r) => [r.speaker, r.name])));
  const [saved, setSaved] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [heardDone, setHeardDone] = useState<Set<number>>(new Set());
  useEffect(() => {
    invoke<string[]>('get_participants', { noteId: note.id }).then(
      (names) => setSuggestions(Array.isArray(names) ? names : []),
      () => setSuggestions([]),
    );
  }, [note.id]);
  const save = () => {
    const changes = assignChanges(rows, fields);
    if (changes.length > 0) void model.renameSpeakers(note.id, changes);
    onClose();
  };
  return (
    <NoteDialog label="Assign speakers" testid="assign-speakers" onClose={onClose}>
      <h2 className="mb-3 text-lg font-semibold">Assign speakers</h2>
      <datalist id="assign-names">
        {suggestions.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
      <ul className="flex flex-col gap-3">
        {rows.map((r) => {
          const heard = heardDone.has(r.speaker) ? null : heardButton(r, fields[r.speaker] ?? '');
          return (
            <li key={r.speaker} data-testid={`assign-row-${r.speaker}`} className="flex flex-col gap-1">
              <span className="text-sm font-medium" style={{ color: speakerColor({ stream: 'system', start_ms: 0, end_ms: 0, text: '', speaker: r.speaker, name: r.name }) }}>
                {r.who}
              </span>
              {r.quotes.map((q) => (
                <span key={q} className="text-xs italic text-zinc-600">
                  “{q}”
                </span>
              ))}
              <div className="flex gap-2">
                <input
                  aria-label={`Name for ${r.who}`}
                  placeholder={`Speaker ${r.speaker}`}
                  list="assign-names"
                  className="flex-1 rounded-md border border-zinc-300 px-2 py-1 text-sm"
                  value={fields[r.speaker] ?? ''}
                  onChange={(e) => setFields({ ...fields, [r.speaker]: e.target.value })}
                  onKeyDown={(e) => {
                    // The key must not go on to the button the focus returns to.
                    if (e.key !== 'Enter') return;
                    e.preventDefault();
                    save();
                  }}
                />
                {heard && (
                  <button
                    type="button"
                    title="Heard in the conversation"
                    className={small}
                    onClick={() => {
                      void model.renameSpeakers(note.id, [[r.speaker, heard]]);
                      setHeardDone(new Set([...heardDone, r.speaker]));
                      setSaved(`Saved ${heard} as ${r.who}`);
                    }}
                  >
                    {heard}?
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {saved && <p className="mt-2 text-sm text-green-700">{saved}</p>}
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className={small} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="rounded-md bg-zinc-900 px-3 py-1 text-sm text-white" onClick={save}>
          Save
        </button>
      </div>
    </NoteDialog>
  );
}
