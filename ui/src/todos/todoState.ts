// TodoState: the main window's one copy of the to-do list and the open suggestions, with the
// operations that change them. Each operation sends its command, may change the list at once
// (optimistically), shows its failure as a notice and reads the list again when it ends.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';

import { NewestRead } from '../common/newestRead';
import { everyWhileShown } from '../common/shown';
import { invoke, listen } from '../shell';
import { dayKey, type Suggestion, type Todo } from './rules';

export type Load = 'loading' | 'ready' | 'error';
export type Notify = (text: string) => void;

export interface TodoState {
  todos: Todo[];
  suggestions: Suggestion[];
  load: Load;
  today: string;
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

export function useTodoState(fail: Notify, now: () => Date = () => new Date()): TodoState {
  const [todos, setTodos] = useState<Todo[]>([]);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [load, setLoad] = useState<Load>('loading');
  const [today, setToday] = useState(() => dayKey(now()));
  const failRef = useRef(fail);
  failRef.current = fail;

  const todoReads = useMemo(() => new NewestRead(), []);
  const suggestionReads = useMemo(() => new NewestRead(), []);
  const refresh = useCallback(async () => {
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
  }, [todoReads, suggestionReads]);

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

  return useMemo<TodoState>(
    () => ({
      todos,
      suggestions,
      load,
      today,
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
    [todos, suggestions, load, today, refresh, run],
  );
}

export const TodoStateContext = createContext<TodoState | null>(null);

export function useTodos(): TodoState {
  const s = useContext(TodoStateContext);
  if (!s) throw new Error('useTodos outside the main window');
  return s;
}
