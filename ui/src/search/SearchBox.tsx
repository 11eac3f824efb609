// The search box over the main window (Control+K): meetings, documents, to-dos and dictations
// as the user types, and a question asked across meetings and documents.
import { type KeyboardEvent, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import { useFlag } from '../app/flags';
import { useFrame } from '../app/frame';
import { Pieces } from '../knowledge/KnowledgePage';
import { invoke } from '../shell';
import { AskAnswer, useAsker } from './AskAnswer';
import { SEARCH_FAILED, SearchBox as Box, type Target } from './search';

export function SearchBox() {
  const frame = useFrame();
  const answers = useFlag('answers');
  const asker = useAsker();
  const box = useMemo(
    () =>
      new Box({
        invoke: (cmd, args) => invoke(cmd, args),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        log: (m, e) => console.warn(m, e),
      }),
    [],
  );
  const state = useSyncExternalStore(
    (fn) => {
      box.onChange = fn;
      return () => {
        box.onChange = () => {};
      };
    },
    () => box.state,
  );
  useEffect(() => () => box.dispose(), [box]);
  const list = useRef<HTMLDivElement>(null);
  const q = state.input.trim();
  const groups = box.groups();
  const rows = groups.flatMap((g) => g.rows);
  const canAsk = answers && q !== '';

  useEffect(() => {
    list.current?.querySelector('[data-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [state.selected]);

  const close = () => frame.setSearchOpen(false);
  const open = (t: Target) => {
    close();
    if (t.page === 'meeting') {
      if (t.jump) frame.openNoteAt(t.noteId, t.jump.at_ms, '');
      else frame.openNote(t.noteId);
    } else if (t.page === 'todos') frame.openTodos({ seed: t.query });
    else frame.openSeeded(t.page, t.query);
  };

  const onKey = (e: KeyboardEvent) => {
    let handled = true;
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowDown') box.select(Math.min(state.selected + 1, Math.max(0, rows.length - 1)));
    else if (e.key === 'ArrowUp') box.select(Math.max(0, state.selected - 1));
    else if (e.key === 'Enter') {
      if (canAsk && q.endsWith('?')) asker.ask(q);
      else if (rows.length > 0) open(rows[Math.min(state.selected, rows.length - 1)].open);
    } else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const ask = asker.state && asker.state.q === q ? asker.state : null;
  let index = 0;
  return (
    <div className="fixed inset-0 z-40" data-testid="search-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()} style={{ background: 'rgba(0,0,0,0.3)' }}>
      <div
        role="dialog"
        aria-label="Search"
        className="mx-auto flex w-full max-w-[640px] flex-col overflow-hidden rounded-xl bg-white shadow-2xl"
        style={{ marginTop: '12vh', maxHeight: '70vh' }}
        onKeyDown={onKey}
      >
        <input
          autoFocus
          aria-label="Search everything"
          placeholder="Search meetings, documents, to-dos, dictations… or ask a question"
          value={state.input}
          onChange={(e) => box.type(e.target.value)}
          className="border-b border-zinc-200 px-4 py-3 text-[15px] outline-none"
        />
        <div ref={list} className="overflow-auto p-2 text-[13px]">
          {canAsk && (
            <button type="button" className="block w-full rounded px-2 py-1.5 text-left hover:bg-zinc-100" onClick={() => asker.ask(q)}>
              Ask “{q}”
            </button>
          )}
          {ask && (
            <div className="px-2 py-2">
              <AskAnswer state={ask} onOpened={close} />
            </div>
          )}
          {state.failed && <p className="px-2 py-1 text-zinc-600">{SEARCH_FAILED}</p>}
          {state.result && state.result.query === q && rows.length === 0 && <p className="px-2 py-1 text-zinc-500">Nothing matches "{q}".</p>}
          {groups.map((g) => (
            <div key={g.title} role="group" aria-label={g.title} className="mt-1">
              <div className="flex items-center justify-between px-2 py-1 text-[11px] font-semibold uppercase text-zinc-500">
                <span>{g.title}</span>
                <button type="button" className="normal-case hover:underline" onClick={() => open(g.all)}>
                  Show all
                </button>
              </div>
              {g.rows.map((r) => {
                const i = index++;
                const selected = i === Math.min(state.selected, rows.length - 1);
                return (
                  <div
                    key={r.key}
                    role="option"
                    aria-selected={selected}
                    data-selected={selected}
                    className={`cursor-pointer rounded px-2 py-1.5 ${selected ? 'bg-zinc-100' : ''}`}
                    onMouseMove={() => i !== state.selected && box.select(i)}
                    onClick={() => open(r.open)}
                  >
                    <div className="line-clamp-2">
                      <Pieces pieces={r.pieces} />
                    </div>
                    {r.meta && <div className="text-[12px] text-zinc-500">{r.meta}</div>}
                  </div>
                );
              })}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
