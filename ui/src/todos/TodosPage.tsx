// The To-dos page: every to-do in three tabs, the user's own open ones in date buckets, with
// search and filters, single and bulk changes with Undo, drag and keyboard reordering, owner and
// due editing, suggestions, activity, copying and adding with a due phrase.
import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type MouseEvent } from 'react';

import { useFrame } from '../app/frame';
import { Choice } from '../common/Choice';
import { appLocale } from '../common/locale';
import { useNotices } from '../common/notices';
import { PageFrame } from '../common/PageFrame';
import { useVoiceState, voicePlaces } from '../common/voiceState';
import { invoke } from '../shell';
import {
  BUCKETS,
  TABS,
  bucketize,
  bulkDue,
  bulkStatus,
  copyText,
  dueDateLabel,
  eventText,
  filterOptions,
  filterTodos,
  focusPicks,
  meetingDefaultTab,
  meetingLabel,
  mineOrder,
  parseDuePhrase,
  positionBetween,
  quickDates,
  rowKeyAction,
  selectRange,
  speakerNumber,
  splitTabs,
  tabForQuery,
  doneSuggestion,
  dueSuggestion,
  emptyTabText,
  type BucketId,
  type Suggestion,
  type TabId,
  type Todo,
  type TodoEvent,
} from './rules';
import { useTodos } from './todoState';
import { copyToClipboard } from '../common/clipboard';

const UNDO_MS = 5_000;
const FOCUS_DAY_KEY = 'larkwell_focus_day';

const isField = (el: EventTarget | null) => {
  const e = el as HTMLElement | null;
  if (!e) return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(e.tagName) || e.isContentEditable || e.getAttribute('role') === 'combobox';
};

interface Group {
  id: string;
  todos: Todo[];
  newestFirst: boolean;
  movable: boolean;
}

function DueMenu(props: { mode: 'due' | 'snooze'; current: string | null; today: string; pick: (d: string | null) => void; close: () => void }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  const dates = quickDates(props.today).filter(([label]) => props.mode === 'due' || label !== 'Today');
  return (
    <div
      role="menu"
      data-testid="due-menu"
      className="mt-1 flex flex-wrap items-center gap-1 rounded-md border border-zinc-200 bg-white p-1 text-xs shadow"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          props.close();
        }
      }}
    >
      {props.mode === 'snooze' && <span className="px-1 text-zinc-500">Snooze to</span>}
      {dates.map(([label, day], i) => (
        <button key={label} ref={i === 0 ? first : undefined} type="button" className="rounded px-2 py-0.5 hover:bg-zinc-100" onClick={() => props.pick(day)}>
          {label}
        </button>
      ))}
      <input type="date" aria-label="Pick date" defaultValue={props.current ?? ''} className="rounded border px-1" onChange={(e) => e.target.value && props.pick(e.target.value)} />
      {props.mode === 'due' && props.current && (
        <button type="button" className="rounded px-2 py-0.5 hover:bg-zinc-100" onClick={() => props.pick(null)}>
          None
        </button>
      )}
      <button type="button" className="rounded px-2 py-0.5 hover:bg-zinc-100" onClick={props.close}>
        Cancel
      </button>
    </div>
  );
}

function OwnerEditor(props: { todo: Todo; close: () => void }) {
  const state = useTodos();
  const { todo } = props;
  const speaker = speakerNumber(todo.owner);
  const [text, setText] = useState('');
  const [names, setNames] = useState<string[]>([]);
  const [confirm, setConfirm] = useState<string | null>(null);
  useEffect(() => {
    if (todo.note_id == null) return;
    invoke<string[]>('get_participants', { noteId: todo.note_id }).then(
      (n) => setNames(Array.isArray(n) ? n : []),
      () => setNames([]),
    );
  }, [todo.note_id]);
  const sameOwner = state.todos.filter((t) => t.note_id === todo.note_id && t.owner === todo.owner).length;
  const submit = () => {
    const name = text.trim();
    if (!name || name === todo.owner) return props.close();
    if (speaker != null && todo.note_id != null) return setConfirm(name);
    void state.setOwner(todo.id, name);
    props.close();
  };
  if (confirm)
    return (
      <div className="flex flex-wrap items-center gap-1 text-xs" data-testid="owner-confirm">
        <span>
          {todo.owner} is {confirm}:
        </span>
        <button type="button" className="rounded border px-2" onClick={() => (void state.setOwner(todo.id, confirm), props.close())}>
          This to-do only
        </button>
        <button
          type="button"
          className="rounded border px-2"
          title={
            sameOwner > 1
              ? `Renames ${todo.owner} in this note's transcript, notes and all ${sameOwner} of their to-dos`
              : `Renames ${todo.owner} in this note's transcript, notes and to-dos`
          }
          onClick={() => (void state.nameSpeaker(todo.note_id!, speaker!, confirm), props.close())}
        >
          Whole note{sameOwner > 1 ? ` · ${sameOwner} to-dos` : ''}
        </button>
        <button type="button" className="rounded px-2" onClick={props.close}>
          Cancel
        </button>
      </div>
    );
  const listId = `owners-${todo.id}`;
  return (
    <>
      <input
        autoFocus
        data-testid="owner-input"
        list={listId}
        value={text}
        placeholder={speaker != null ? `Who is ${todo.owner}?` : 'Owner (or me)'}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Enter') submit();
          if (e.key === 'Escape') props.close();
        }}
        onBlur={() => !text.trim() && props.close()}
        className="rounded border px-1 text-xs"
      />
      <datalist id={listId}>
        {['me', ...names].map((n) => (
          <option key={n} value={n} />
        ))}
      </datalist>
    </>
  );
}

function Row(props: {
  todo: Todo;
  selected: boolean;
  focusReason?: string;
  focusSuggestion?: Suggestion;
  group: Group | null;
  onSelect: (id: number, e: MouseEvent | null) => void;
  onMove: (todo: Todo, by: -1 | 1) => void;
  onDrop: (group: Group, fromId: number, toId: number) => void;
  complete: (todo: Todo) => void;
  remove: (todo: Todo) => void;
  copy: (todos: Todo[]) => void;
}) {
  const { todo } = props;
  const state = useTodos();
  const frame = useFrame();
  const notices = useNotices();
  const [editing, setEditing] = useState<string | null>(null);
  const [dueMode, setDueMode] = useState<'due' | 'snooze' | null>(null);
  const [owner, setOwner] = useState(false);
  const [events, setEvents] = useState<TodoEvent[] | null>(null);
  const done = todo.status === 'done';
  const overdue = !done && todo.due_date != null && todo.due_date < state.today;
  const ref = useRef<HTMLDivElement>(null);

  const saveEdit = () => {
    const text = (editing ?? '').trim();
    setEditing(null);
    if (text && text !== todo.text) void state.edit(todo.id, text);
  };
  const pickDue = (day: string | null) => {
    setDueMode(null);
    if (day !== todo.due_date) void state.setDue(todo.id, day);
  };
  const toggleActivity = () => {
    if (events) return setEvents(null);
    invoke<TodoEvent[]>('list_todo_events', { id: todo.id }).then(
      (e) => setEvents(Array.isArray(e) ? e : []),
      () => setEvents([]),
    );
  };
  const accept = async (s: Suggestion) => {
    if (!(await state.accept(s))) return;
    if (s.kind === 'due')
      notices.show({ text: 'Date set', durationMs: UNDO_MS, action: { label: 'Undo', run: () => void state.setDue(todo.id, null) } });
    else
      notices.show({ text: 'Done', durationMs: UNDO_MS, action: { label: 'Undo', run: () => void state.setStatus(todo, 'open') } });
  };

  const draggable = props.group?.movable && editing === null && dueMode === null;
  const doneChip = done ? null : doneSuggestion(state.suggestions, todo.id);
  const dueChip = done ? null : dueSuggestion(state.suggestions, todo, state.today);
  const meeting = meetingLabel(todo);
  const speaker = speakerNumber(todo.owner);

  return (
    <div
      ref={ref}
      tabIndex={0}
      role="row"
      data-testid="todo-row"
      data-id={todo.id}
      aria-selected={props.selected}
      draggable={draggable}
      onDragStart={(e: DragEvent) => e.dataTransfer.setData('text/todo', String(todo.id))}
      onDragOver={(e) => props.group?.movable && e.dataTransfer.types.includes('text/todo') && e.preventDefault()}
      onDrop={(e) => {
        const from = Number(e.dataTransfer.getData('text/todo'));
        if (props.group && from) props.onDrop(props.group, from, todo.id);
      }}
      // A row reached by the keyboard is selected alone; a click selects through onClick.
      onFocus={(e) =>
        e.target === e.currentTarget && e.currentTarget.matches(':focus-visible') && !props.selected && props.onSelect(todo.id, null)
      }
      onClick={(e) => {
        const t = e.target as HTMLElement;
        if (t.closest('button, input, [role=menu]') && !t.closest('[data-text]')) return;
        props.onSelect(todo.id, e);
      }}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.target !== e.currentTarget) return;
        const action = rowKeyAction(e, false);
        if (!action) return;
        e.preventDefault();
        e.stopPropagation();
        if (action === 'edit') setEditing(todo.text);
        else if (action === 'up' || action === 'down') props.onMove(todo, action === 'up' ? -1 : 1);
        else if (!done) setDueMode(action === 'snooze' ? 'snooze' : 'due');
      }}
      className={`group flex gap-2 rounded-md px-2 py-1.5 outline-none ${props.selected ? 'bg-sky-50 ring-1 ring-sky-200' : 'hover:bg-zinc-100'}`}
    >
      <input
        type="checkbox"
        checked={done}
        aria-label={done ? 'Mark as not done' : 'Mark as done'}
        onChange={() => props.complete(todo)}
        className="mt-1"
      />
      <div className="min-w-0 flex-1">
        {editing !== null ? (
          <input
            autoFocus
            data-testid="todo-edit"
            value={editing}
            onChange={(e) => setEditing(e.target.value)}
            onBlur={saveEdit}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === 'Enter') saveEdit();
              if (e.key === 'Escape') setEditing(null);
            }}
            className="w-full rounded border px-1"
          />
        ) : (
          <div data-text onClick={() => setEditing(todo.text)} className={`cursor-text ${done ? 'text-zinc-400 line-through' : ''}`}>
            {todo.text}
          </div>
        )}
        <div className="mt-0.5 flex flex-wrap items-center gap-2 text-xs text-zinc-500">
          {todo.owner.trim().toLowerCase() !== 'me' &&
            (owner ? (
              <OwnerEditor todo={todo} close={() => setOwner(false)} />
            ) : (
              <button
                type="button"
                data-testid="owner-chip"
                title={speaker != null ? 'Name this speaker' : 'Change who owns this to-do'}
                onClick={() => setOwner(true)}
                className="rounded-full bg-zinc-100 px-2"
              >
                {todo.owner}
                {speaker != null ? ' · Name' : ''}
              </button>
            ))}
          {!done &&
            (todo.due_date || todo.due_text ? (
              <button
                type="button"
                data-testid="due-chip"
                title={!todo.due_date && todo.due_text ? `Said: “${todo.due_text}”` : 'Change the due date'}
                onClick={() => setDueMode('due')}
                className={`rounded-full px-2 ${overdue ? 'text-red-600' : ''}`}
              >
                {todo.due_date ? dueDateLabel(todo.due_date, state.today) : `Due ${todo.due_text}`}
              </button>
            ) : (
              <button type="button" data-testid="due-add" onClick={() => setDueMode('due')} className="hidden rounded-full px-2 group-hover:inline">
                + Due
              </button>
            ))}
          {meeting &&
            (todo.note_id != null ? (
              <button
                type="button"
                title="Open the note at this moment"
                className="hover:text-zinc-800 hover:underline"
                onClick={() => frame.openNoteAt(todo.note_id!, todo.at_ms, todo.text)}
              >
                {meeting}
              </button>
            ) : (
              <span>{meeting}</span>
            ))}
          <button type="button" onClick={toggleActivity} className="hover:text-zinc-800">
            Activity
          </button>
          <span className="ml-auto hidden gap-2 group-hover:flex group-focus-within:flex">
            <button type="button" onClick={() => props.copy([todo])}>
              Copy as text
            </button>
            <button type="button" onClick={() => props.remove(todo)}>
              Delete
            </button>
          </span>
        </div>
        {dueMode && <DueMenu mode={dueMode} current={todo.due_date} today={state.today} pick={pickDue} close={() => setDueMode(null)} />}
        {props.focusReason && (
          <div className="mt-1 flex items-center gap-2 text-xs text-sky-700">
            <span>{props.focusReason}</span>
            {props.focusSuggestion && (
              <button type="button" onClick={() => void state.dismiss(props.focusSuggestion!)}>
                Hide this pick
              </button>
            )}
          </div>
        )}
        {[doneChip && { chip: doneChip, accept: 'Yes, mark as done' }, dueChip && { chip: dueChip, accept: 'Yes, set this date' }].map(
          (c) =>
            c && (
              <div key={c.chip.suggestion.id} title={c.chip.suggestion.reason} className="mt-1 flex items-center gap-2 rounded bg-amber-50 px-2 py-0.5 text-xs">
                <span>{c.chip.label}</span>
                <button type="button" onClick={() => void accept(c.chip.suggestion)}>
                  {c.accept}
                </button>
                <button type="button" onClick={() => void state.dismiss(c.chip.suggestion)}>
                  No, dismiss
                </button>
              </div>
            ),
        )}
        {events && (
          <ul className="mt-1 text-xs text-zinc-500" data-testid="activity">
            {events.map((ev, i) => {
              const { who, text } = eventText(ev, state.today);
              const when = new Date(ev.at).toLocaleString(appLocale(), { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
              return <li key={i}>{`${who} · ${text} · ${when}`}</li>;
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

export default function TodosPage() {
  const state = useTodos();
  const notices = useNotices();
  const [tab, setTab] = useState<TabId>('mine');
  const [search, setSearch] = useState('');
  const [meeting, setMeeting] = useState<number | null>(null);
  const [person, setPerson] = useState('');
  const [dated, setDated] = useState<'' | 'yes' | 'no'>('');
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [anchor, setAnchor] = useState<number | null>(null);
  const [dateBar, setDateBar] = useState(false);
  const [adding, setAdding] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);
  const addRef = useRef<HTMLInputElement>(null);
  const { today, todos } = state;

  useEffect(() => void state.refresh(), []); // eslint-disable-line react-hooks/exhaustive-deps

  // Opened for a meeting: its filter and the first tab that has its to-dos (once the list is
  // read). Opened with a seed: the search text, no filters and the tab that has matches.
  const frame = useFrame();
  const voice = useVoiceState();
  const entered = useRef<string | null>(null);
  useEffect(() => {
    const key = frame.todoFilter !== null ? `m${frame.todoFilter}` : frame.seed !== null ? `s${frame.seed}` : null;
    if (key === null) {
      entered.current = null;
      return;
    }
    if (entered.current === key || state.load === 'loading') return;
    entered.current = key;
    if (frame.todoFilter !== null) {
      setMeeting(frame.todoFilter);
      setTab(meetingDefaultTab(state.todos, frame.todoFilter));
    } else if (frame.seed !== null) {
      setSearch(frame.seed);
      setMeeting(null);
      setPerson('');
      setDated('');
      setTab((current) => tabForQuery(state.todos, frame.seed!, current));
    }
    setSelected(new Set());
    setAnchor(null);
  }, [frame.todoFilter, frame.seed, state.load, state.todos]);

  // Today's focus picks, refreshed once a day.
  useEffect(() => {
    let stored: string | null = null;
    try {
      stored = localStorage.getItem(FOCUS_DAY_KEY);
    } catch {
      stored = null;
    }
    if (stored === today) return;
    invoke('refresh_todo_focus').then(
      () => {
        try {
          localStorage.setItem(FOCUS_DAY_KEY, today);
        } catch {
          // kept for the next opening
        }
      },
      (e) => console.warn('focus not refreshed', e),
    );
  }, [today]);

  const filtered = useMemo(
    () => filterTodos(todos, { query: search, meeting, person, dated }),
    [todos, search, meeting, person, dated],
  );
  const tabs = useMemo(() => splitTabs(filtered), [filtered]);
  const focus = useMemo(() => focusPicks(filtered, state.suggestions, today), [filtered, state.suggestions, today]);
  const buckets = useMemo(() => bucketize(tabs.mine, today, focus.map((f) => f.todo.id)), [tabs.mine, today, focus]);
  const options = useMemo(() => filterOptions(todos), [todos]);

  const groups: Group[] = useMemo(() => {
    if (tab === 'mine')
      return BUCKETS.map(([id]) => ({ id, todos: buckets[id], newestFirst: id === 'none', movable: true }));
    if (tab === 'waiting') return [{ id: 'waiting', todos: tabs.waiting, newestFirst: false, movable: true }];
    return [{ id: 'done', todos: tabs.done, newestFirst: false, movable: false }];
  }, [tab, buckets, tabs]);
  const order = useMemo(
    () => (tab === 'mine' ? mineOrder(focus.map((f) => f.todo), buckets) : groups.flatMap((g) => g.todos.map((t) => t.id))),
    [tab, focus, buckets, groups],
  );
  const byId = useMemo(() => new Map(todos.map((t) => [t.id, t])), [todos]);
  const chosen = [...selected].map((id) => byId.get(id)).filter((t): t is Todo => !!t);

  const changeTab = (t: TabId) => {
    setTab(t);
    setSelected(new Set());
    setAnchor(null);
  };

  const undoable = (text: string, undo: () => void) =>
    notices.show({ text, durationMs: UNDO_MS, action: { label: 'Undo', run: undo } });

  const complete = useCallback(
    (todo: Todo) => {
      const next = todo.status === 'done' ? 'open' : 'done';
      undoable(next === 'done' ? 'Done' : 'Moved back to open', () => void state.setStatus({ ...todo, status: next }, todo.status));
      void state.setStatus(todo, next);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [state],
  );
  const remove = useCallback(
    (todo: Todo) => {
      undoable('To-do deleted', () => void state.setStatus({ ...todo, status: 'deleted' }, todo.status));
      void state.setStatus(todo, 'deleted');
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [state],
  );
  const bulkStatusRun = async (mode: 'toggle' | 'deleted') => {
    if (chosen.length === 1) return mode === 'deleted' ? remove(chosen[0]) : complete(chosen[0]);
    const change = bulkStatus(chosen, mode);
    const next = change.apply[0]?.[1];
    const n = chosen.length;
    if (!(await state.bulk('set_todos_status', change.apply))) return;
    setSelected(new Set());
    undoable(next === 'deleted' ? `${n} to-dos deleted` : next === 'open' ? `${n} moved back to open` : `${n} done`, () =>
      void state.bulk('set_todos_status', change.undo),
    );
  };
  const bulkDueRun = async (day: string | null) => {
    setDateBar(false);
    const change = bulkDue(chosen, day);
    if (!(await state.bulk('set_todos_due', change.apply))) return;
    undoable(day ? `Due ${dueDateLabel(day, today)} for ${chosen.length}` : `Date cleared for ${chosen.length}`, () =>
      void state.bulk('set_todos_due', change.undo),
    );
  };
  const copy = async (list: Todo[]) => {
    try {
      await copyToClipboard(copyText(list, today));
      notices.show({ text: list.length === 1 ? 'Copied' : `Copied ${list.length} to-dos`, durationMs: 3_000 });
    } catch (e) {
      notices.show({ text: `Could not copy: ${e instanceof Error ? e.message : String(e)}`, kind: 'error', durationMs: 8_000 });
    }
  };

  const select = (id: number, e: MouseEvent | null) => {
    if (e?.shiftKey) {
      setSelected(new Set(selectRange(order, anchor, id)));
      if (anchor === null) setAnchor(id);
      return;
    }
    setSelected(new Set([id]));
    setAnchor(id);
  };

  const groupOf = (id: number) => groups.find((g) => g.todos.some((t) => t.id === id)) ?? null;
  const moveWithin = (group: Group, fromId: number, toIndex: number) => {
    const from = group.todos.findIndex((t) => t.id === fromId);
    if (from < 0) return;
    const position = positionBetween(group.todos, from, toIndex, group.newestFirst);
    if (position !== null) void state.move(fromId, position);
  };
  const onDrop = (group: Group, fromId: number, toId: number) => {
    if (!group.todos.some((t) => t.id === fromId)) return; // from another group
    moveWithin(group, fromId, group.todos.findIndex((t) => t.id === toId));
  };
  const onMove = (todo: Todo, by: -1 | 1) => {
    const g = groupOf(todo.id);
    if (!g?.movable) return;
    moveWithin(g, todo.id, g.todos.findIndex((t) => t.id === todo.id) + by);
  };

  const focusRow = (id: number) =>
    requestAnimationFrame(() => (document.querySelector(`[data-testid=todo-row][data-id="${id}"]`) as HTMLElement | null)?.focus());

  // Page keys, before the rows see them.
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (document.querySelector('[role=dialog][aria-modal=true]')) return;
      const command = e.ctrlKey || e.metaKey;
      if (command && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        searchRef.current?.focus();
        searchRef.current?.select();
        return;
      }
      if (isField(e.target)) return;
      const onButton = (e.target as HTMLElement | null)?.tagName === 'BUTTON';
      if (command && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        setSelected(new Set(order));
        setAnchor(order[0] ?? null);
        return;
      }
      if (command && e.key.toLowerCase() === 'c') {
        if (chosen.length && !window.getSelection()?.toString()) {
          e.preventDefault();
          void copy(chosen);
        }
        return;
      }
      if (command || e.altKey) return;
      if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && selected.size === 1) {
        e.preventDefault();
        const at = order.indexOf([...selected][0]);
        const next = order[Math.max(0, Math.min(order.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)))];
        if (next !== undefined) {
          setSelected(new Set([next]));
          setAnchor(next);
          focusRow(next);
        }
      } else if (e.key === ' ' && !onButton && chosen.length) {
        e.preventDefault();
        void bulkStatusRun('toggle');
      } else if ((e.key === 'Backspace' || e.key === 'Delete') && chosen.length) {
        e.preventDefault();
        void bulkStatusRun('deleted');
      } else if (e.key === 'd' && chosen.length > 1 && tab !== 'done') {
        e.preventDefault();
        e.stopPropagation();
        setDateBar(true);
      } else if (e.key === 'Escape' && !onButton) {
        setSelected(new Set());
        setAnchor(null);
      } else if (e.key === 'n') {
        e.preventDefault();
        addRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  const parsed = parseDuePhrase(adding, today);
  const submitAdd = async () => {
    if (!parsed.text) return;
    if (await state.add(parsed.text, parsed.due)) {
      setAdding('');
      changeTab('mine');
    }
  };

  const anyFilter = search !== '' || meeting !== null || person !== '' || dated !== '';
  const visible = groups.reduce((n, g) => n + g.todos.length, 0) + (tab === 'mine' ? focus.length : 0);
  const empty = emptyTabText(tab, {
    search,
    filtered: anyFilter,
    canStartMeeting: voicePlaces(voice, frame.auth.authenticated).record.enabled,
    cloudEnabled: frame.settings.cloudEnabled,
  });
  const allDone = chosen.length > 0 && chosen.every((t) => t.status === 'done');

  const rowProps = { onSelect: select, onMove, onDrop, complete, remove, copy: (l: Todo[]) => void copy(l) };

  return (
    <PageFrame id="todos" title="To-dos">
      <div className="flex items-center gap-2 rounded-md border border-zinc-200 bg-white px-2">
        <span aria-hidden="true">+</span>
        <input
          ref={addRef}
          data-testid="todo-add"
          value={adding}
          placeholder="Add a to-do"
          onChange={(e) => setAdding(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) void submitAdd();
            if (e.key === 'Escape') {
              setAdding('');
              addRef.current?.blur();
            }
          }}
          className="flex-1 py-1.5 outline-none"
        />
        {parsed.due && <span data-testid="todo-add-due" className="text-xs text-sky-700">{dueDateLabel(parsed.due, today)}</span>}
        {!adding && <kbd className="text-xs text-zinc-400">N</kbd>}
      </div>

      <div className="flex flex-wrap items-center gap-2">
        <div role="tablist" className="flex gap-1">
          {TABS.map(([id, label]) => {
            const count = id === 'done' ? 0 : tabs[id].length;
            return (
              <button
                key={id}
                role="tab"
                type="button"
                aria-selected={tab === id}
                data-testid={`tab-${id}`}
                onClick={() => changeTab(id)}
                className={`rounded-md px-2 py-1 text-sm ${tab === id ? 'bg-zinc-900 text-white' : 'hover:bg-zinc-100'}`}
              >
                {label}
                {count > 0 ? ` ${count}` : ''}
              </button>
            );
          })}
        </div>
        <input
          ref={searchRef}
          value={search}
          placeholder="Search to-dos"
          aria-label="Search to-dos"
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              setSearch('');
              searchRef.current?.blur();
            }
          }}
          className="ml-auto rounded-md border border-zinc-200 px-2 py-1 text-sm"
        />
        {!search && <kbd className="text-xs text-zinc-400">Ctrl+F</kbd>}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Choice label="Meeting" testid="filter-meeting" value={meeting === null ? '' : String(meeting)} options={options.meetings} onChange={(v) => setMeeting(v === '' ? null : Number(v))} />
        <Choice label="Person" testid="filter-person" value={person} options={options.people} onChange={(v) => setPerson(String(v))} />
        <Choice label="Date" testid="filter-dated" value={dated} options={options.dated} onChange={(v) => setDated(v as '' | 'yes' | 'no')} />
        {anyFilter && (
          <button type="button" className="text-sm text-zinc-500" onClick={() => (setSearch(''), setMeeting(null), setPerson(''), setDated(''))}>
            Clear
          </button>
        )}
      </div>

      {chosen.length > 1 && (
        <div data-testid="bulk-bar" className="sticky top-0 z-10 flex flex-wrap items-center gap-2 rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white">
          {dateBar ? (
            <>
              {quickDates(today).map(([label, day]) => (
                <button key={label} type="button" onClick={() => void bulkDueRun(day)}>
                  {label}
                </button>
              ))}
              <input type="date" aria-label="Pick date" className="rounded px-1 text-zinc-900" onChange={(e) => e.target.value && void bulkDueRun(e.target.value)} />
              <button type="button" onClick={() => void bulkDueRun(null)}>
                None
              </button>
              <button type="button" onClick={() => setDateBar(false)}>
                Cancel
              </button>
            </>
          ) : (
            <>
              <span>{chosen.length} selected</span>
              <button type="button" onClick={() => void bulkStatusRun('toggle')}>
                {allDone ? 'Reopen' : 'Complete'}
              </button>
              {!allDone && (
                <button type="button" onClick={() => setDateBar(true)}>
                  Set date
                </button>
              )}
              <button type="button" onClick={() => void copy(chosen)}>
                Copy
              </button>
              <button type="button" onClick={() => void bulkStatusRun('deleted')}>
                Delete
              </button>
              <button type="button" onClick={() => setSelected(new Set())}>
                Clear
              </button>
            </>
          )}
        </div>
      )}

      {state.load === 'loading' ? null : state.load === 'error' && todos.length === 0 ? (
        <div className="flex items-center gap-2 text-sm">
          <span>Couldn’t load your to-dos.</span>
          <button type="button" className="underline" onClick={() => void state.refresh()}>
            Retry
          </button>
        </div>
      ) : visible === 0 ? (
        <p data-testid="todos-empty" className="text-sm text-zinc-500">
          {empty}
        </p>
      ) : (
        <div role="grid" className="flex flex-col gap-3">
          {tab === 'mine' && focus.length > 0 && (
            <section data-bucket="focus">
              <h2 className="text-xs font-semibold uppercase text-zinc-500">Focus</h2>
              {focus.map((f) => (
                <Row key={f.todo.id} todo={f.todo} selected={selected.has(f.todo.id)} focusReason={f.suggestion.reason} focusSuggestion={f.suggestion} group={null} {...rowProps} />
              ))}
            </section>
          )}
          {groups.map((g) =>
            g.todos.length === 0 ? null : (
              <section key={g.id} data-bucket={g.id}>
                {tab === 'mine' && (
                  <h2 className="text-xs font-semibold uppercase text-zinc-500">
                    {BUCKETS.find(([id]) => id === (g.id as BucketId))?.[1]}{' '}
                    <span className={g.id === 'overdue' ? 'text-red-600' : ''}>{g.todos.length}</span>
                  </h2>
                )}
                {g.todos.map((t) => (
                  <Row key={t.id} todo={t} selected={selected.has(t.id)} group={g} {...rowProps} />
                ))}
              </section>
            ),
          )}
        </div>
      )}
    </PageFrame>
  );
}
