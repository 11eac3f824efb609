// The quick to-do box's root view: one line typed from anywhere becomes a to-do; a due phrase
// at its end ("fri", "next tue") sets the date. Enter adds, Esc or clicking elsewhere closes.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';

import { makeIcon } from '../pieces/icons';
import { invoke, listen } from '../shell';
import { CARD_CLASS, CARD_STYLE } from './card';
import { takeEarlyKeys } from './earlyKeys';
import { type QuickTodo as Derived, QUICK_TODO_HELP, addFailedText, deriveQuickTodo, enterDoes } from './quickTodoModel';
import { useOverlayReady } from './ready';

const ListCheckIcon = makeIcon(['M4 6l1.5 1.5L8 5', 'M4 12l1.5 1.5L8 11', 'M4 18l1.5 1.5L8 17', 'M11 6h9', 'M11 12h9', 'M11 18h9'], 'ListCheckIcon');

// Hiding hands the focus back to where the box was opened from; its failures change nothing.
const hide = () => void invoke('hide_quick_todo').catch(() => {});

export default function QuickTodo() {
  // What was typed before the input was there starts the box, and an Enter or Escape pressed
  // meanwhile acts on it once the box is up.
  const [early] = useState(takeEarlyKeys);
  const [typed, setTyped] = useState(early.text);
  const [error, setError] = useState('');
  const [listening, setListening] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const adding = useRef(false);

  // The box is built again for each opening, and shown before its page has loaded: the first
  // opening this page hears is the one it was built for, and what was typed since the input took
  // the focus belongs to it. Any later one (the shortcut pressed while the box shows) starts again
  // from an empty box.
  const opened = useRef(false);

  useEffect(() => {
    const stop = listen('quick-todo-open', () => {
      if (opened.current) {
        setTyped('');
        setError('');
      }
      opened.current = true;
      input.current?.focus();
    });
    void stop.then(() => setListening(true));
    return () => void stop.then((f) => f());
  }, []);
  useOverlayReady(listening);

  // Worked out again on every change, against the local day of that moment.
  const derived = useMemo(() => deriveQuickTodo(typed, new Date()), [typed]);

  const enter = (todo: Derived) => {
    if (enterDoes(todo) === 'hide') {
      hide();
      return;
    }
    if (adding.current) return;
    adding.current = true;
    invoke('add_todo', { text: todo.text, due: todo.due, noteId: null, atMs: null }).then(
      () => {
        adding.current = false;
        hide();
      },
      (err) => {
        adding.current = false;
        setError(addFailedText(err));
      },
    );
  };

  useEffect(() => {
    input.current?.focus();
    window.addEventListener('blur', hide);
    if (early.then === 'escape') hide();
    else if (early.then === 'enter') enter(deriveQuickTodo(early.text, new Date()));
    return () => window.removeEventListener('blur', hide);
    // Once, as the box comes up.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      hide();
      return;
    }
    // An input method still composing owns the Enter key.
    if (e.key !== 'Enter' || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    enter(derived);
  };

  return (
    <div className="p-4">
      <div data-testid="quick-todo" className={`w-[488px] px-4 py-3 ${CARD_CLASS}`} style={CARD_STYLE}>
        <div className="flex items-center gap-3">
          <ListCheckIcon size={18} className="shrink-0 text-blue-600" />
          <input
            ref={input}
            data-testid="quick-todo-input"
            className="min-w-0 flex-1 bg-transparent text-[15px] outline-none placeholder:text-zinc-400"
            placeholder="Add a to-do"
            aria-label="Add a to-do"
            dir="auto"
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={onKeyDown}
          />
          {derived.chip && (
            <span data-testid="quick-todo-due" className="shrink-0 rounded-md bg-blue-50 px-2 py-0.5 text-[12px] text-blue-700">
              {derived.chip}
            </span>
          )}
        </div>
        <div
          data-testid="quick-todo-help"
          className={`mt-1.5 truncate text-[11px] ${error ? 'text-red-600' : 'text-zinc-500'}`}
        >
          {error || QUICK_TODO_HELP}
        </div>
      </div>
    </div>
  );
}
