// TodoState: the main window's one copy of the to-do list and the open suggestions, with the
// operations that change them. Each operation sends its command, may change the list at once
// (optimistically), shows its failure as a notice and reads the list again when it ends.
//
// The whole list is read only once a view that shows it has asked for it (useTodos(): the To-dos
// page, a meeting's note, the live view); until then what the window shows at start reads only
// what it needs from the store: the badge's count (useTodoBadge) and one meeting's to-dos
// (useMeetingTodos).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { NewestRead } from '../common/newestRead';
import { everyWhileShown } from '../common/shown';
import { invoke, listen } from '../shell';
import { dayKey, dueBadgeCount, type Suggestion, type Todo } from './rules';

export type Load = 'loading' | 'ready' | 'error';
export type Notify = (text: string) => void;

export interface TodoState {
  todos: Todo[];
  suggestions: Suggestion[];
  load: Load;
  today: string;
  // The badge's count: the user's open to-dos due today or before.
  due: number;
  // Counts the reads of the list (whole or not): a view that reads part of it reads again.
  version: number;
  // Asks for the whole list (read at once, then with every refresh).
  want(): void;
  refresh(): Promise<void>;
  setStatus(todo: Todo, status: string): Promise<boolean>;
  edit(id: number, text: string): Promise<boolean>;
  setOwner(id: number, owner: string): Promise<boolean>;
  nameSpeaker(noteId: number, speaker: number, name: string): Promise<boolean>;
  setDue(id: number, due: string | null): Promise<boolean>;
  move(id: number, position: number): Promise<boolean>;
  bulk(command: 'set_todos_status' | 'set_todos_due', changes: [number, unknown][]): Promise<boolean>;
  add(text: string, due: string | null, noteId?: number | null, atMs?: number | null): Promise<boolean>;
  accept(s: Suggestion): Promise<boolean>;
  dismiss(s: Suggestion): Promise<boolean>;
}

const byPosition = (a: Todo, b: Todo) => a.position - b.position || a.id - b.id;

// The most to-dos one read of a part of the list asks for.
const PART_LIMIT = 2_000;

interface TodosPage {
  todos: Todo[];
  next: string | null;
}

// Every to-do of a part of the list (`filter`: a meeting's, or the badge's), page after page.
export async function readPart(filter: Record<string, unknown>): Promise<Todo[]> {
  const all: Todo[] = [];
  let cursor: string | null = null;
  for (;;) {
    const page: TodosPage = await invoke<TodosPage>('list_todos', { limit: PART_LIMIT, cursor, ...filter });
    all.push(...(Array.isArray(page?.todos) ? page.todos : []));
    if (typeof page?.next !== 'string') return all;
    cursor = page.next;
  }
}

export function useTodoState(fail: Notify, now: () => Date = () => new Date()): TodoState {
  const [todos, setTodos] = useState<Todo[]>([]);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [load, setLoad] = useState<Load>('loading');
  const [today, setToday] = useState(() => dayKey(now()));
  const [wanted, setWanted] = useState(false);
  const [dueRead, setDueRead] = useState(0);
  const [version, setVersion] = useState(0);
  const wantedRef = useRef(false);
  wantedRef.current = wanted;
  const todayRef = useRef(today);
  todayRef.current = today;
  const failRef = useRef(fail);
  failRef.current = fail;

  const todoReads = useMemo(() => new NewestRead(), []);
  const dueReads = useMemo(() => new NewestRead(), []);
  const suggestionReads = useMemo(() => new NewestRead(), []);
  const refresh = useCallback(async () => {
    setVersion((v) => v + 1);
    if (!wantedRef.current) {
      // Only the badge's count, until a view wants the whole list: the store counts, so no
      // to-do is read for it however many there are.
      await dueReads
        .run(invoke<number>('count_todos', { dueBy: todayRef.current }), (due) => setDueRead(typeof due === 'number' ? due : 0))
        .catch((e) => console.warn('count_todos failed', e));
      return;
    }
    const list = todoReads
      .run(invoke<Todo[]>('list_todos'), (t) => {
        setTodos(Array.isArray(t) ? t : []);
        setLoad('ready');
      })
      .catch((e) => {
        console.warn('list_todos failed', e);
        setLoad((l) => (l === 'ready' ? 'ready' : 'error'));
      });
    const sugg = suggestionReads
      .run(invoke<Suggestion[]>('list_todo_suggestions'), (s) => setSuggestions(Array.isArray(s) ? s : []))
      .catch((e) => console.warn('list_todo_suggestions failed', e));
    await Promise.all([list, sugg]);
  }, [todoReads, dueReads, suggestionReads]);
  // The whole list once it is wanted, and the badge again when the day changes.
  useEffect(() => {
    if (wanted) void refresh();
  }, [wanted, refresh]);
  const firstRead = useRef(false);
  useEffect(() => {
    if (firstRead.current && !wantedRef.current) void refresh();
  }, [today, refresh]);

  // One command: its failure as a notice, then the list again.
  const run = useCallback(
    async (cmd: string, args: Record<string, unknown>, lead: string, reload = true): Promise<boolean> => {
      try {
        await invoke(cmd, args);
        return true;
      } catch (e) {
        failRef.current(`${lead}: ${typeof e === 'string' ? e : String(e)}`);
        return false;
      } finally {
        if (reload) void refresh();
      }
    },
    [refresh],
  );

  // The first read: after the first drawn frame and 500 ms.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        invoke('log_startup', { step: 'todos read', ms: Math.round(performance.now()) }).catch(() => {});
        firstRead.current = true;
        void refresh();
      }, 500);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [refresh]);

  useEffect(() => {
    const stops = ['note_updated', 'todo_suggestions_changed', 'todos-changed'].map((e) => listen(e, () => void refresh()));
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    // The day, looked at each minute while the window is shown and at once when it shows again.
    const stopTick = everyWhileShown(() => setToday(dayKey(now())), 60_000);
    return () => {
      stops.forEach((s) => void s.then((f) => f()));
      window.removeEventListener('focus', onFocus);
      stopTick();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  const patch = (id: number, change: Partial<Todo>) =>
    setTodos((all) => all.map((t) => (t.id === id ? { ...t, ...change } : t)));

  // Once the whole list is in, the badge counts it: an optimistic change shows at once.
  const due = load === 'ready' ? dueBadgeCount(todos, today) : dueRead;
  return useMemo<TodoState>(
    () => ({
      todos,
      suggestions,
      load,
      today,
      due,
      version,
      want: () => setWanted(true),
      refresh,
      setStatus(todo, status) {
        if (status === 'deleted') setTodos((all) => all.filter((t) => t.id !== todo.id));
        else patch(todo.id, { status, completed_at: status === 'done' ? Date.now() : null });
        return run('set_todo_status', { id: todo.id, status }, 'Could not update the to-do');
      },
      edit(id, text) {
        patch(id, { text });
        return run('edit_todo', { id, text }, 'Could not save the to-do');
      },
      setOwner(id, owner) {
        patch(id, { owner });
        return run('set_todo_owner', { id, owner }, 'Could not change the owner');
      },
      nameSpeaker(noteId, speaker, name) {
        return run('rename_speakers', { noteId, names: [[speaker, name]] }, 'Could not name the speaker', false);
      },
      setDue(id, due) {
        patch(id, { due_date: due });
        return run('set_todo_due', { id, due }, 'Could not set the date');
      },
      move(id, position) {
        setTodos((all) => all.map((t) => (t.id === id ? { ...t, position } : t)).sort(byPosition));
        return run('move_todo', { id, position }, 'Could not move the to-do');
      },
      bulk(command, changes) {
        return run(command, { changes }, 'Could not update the to-dos');
      },
      add(text, due, noteId = null, atMs = null) {
        return run('add_todo', { text, due, noteId, atMs }, 'Could not add the to-do');
      },
      accept(s) {
        setSuggestions((all) => all.filter((x) => x.id !== s.id));
        return run('accept_todo_suggestion', { id: s.id }, 'Could not update the to-do');
      },
      dismiss(s) {
        setSuggestions((all) => all.filter((x) => x.id !== s.id));
        return run('dismiss_todo_suggestion', { id: s.id }, 'Could not hide the suggestion');
      },
    }),
    [todos, suggestions, load, today, due, version, refresh, run],
  );
}

export const TodoStateContext = createContext<TodoState | null>(null);

function useTodoContext(): TodoState {
  const s = useContext(TodoStateContext);
  if (!s) throw new Error('useTodos outside the main window');
  return s;
}

// The whole list, for a view that shows it: asks for it the first time.
export function useTodos(): TodoState {
  const s = useTodoContext();
  const { want } = s;
  useEffect(() => want(), [want]);
  return s;
}

// The badge's count (and the day), without the whole list.
export function useTodoBadge(): { due: number; today: string } {
  const s = useTodoContext();
  return { due: s.due, today: s.today };
}

// One meeting's to-dos: from the whole list once it is in, else read from the store for that
// meeting alone, again after every read of the list.
export function useMeetingTodos(noteId: number | null): { todos: Todo[]; today: string } {
  const s = useTodoContext();
  const [own, setOwn] = useState<{ noteId: number; todos: Todo[] } | null>(null);
  const reads = useMemo(() => new NewestRead(), []);
  const whole = s.load === 'ready';
  useEffect(() => {
    if (whole || noteId === null) return;
    reads.run(readPart({ noteId }), (todos) => setOwn({ noteId, todos })).catch((e) => console.warn('list_todos failed', e));
  }, [whole, noteId, s.version, reads]);
  if (noteId === null) return { todos: [], today: s.today };
  if (whole) return { todos: s.todos.filter((t) => t.note_id === noteId), today: s.today };
  return { todos: own?.noteId === noteId ? own.todos : [], today: s.today };
}
