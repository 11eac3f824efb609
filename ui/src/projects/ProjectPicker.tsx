// Project tagging in lists: the filter chips above a list and the "Add to project…" pop-up on a
// row, both over one ProjectTags.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { useNotices } from '../common/notices';
import { matchesSearch } from '../common/choice';
import { invoke } from '../shell';
import { ProjectTags, liveProjects } from './tags';

export function useProjectTags(kind: 'meetings' | 'documents'): ProjectTags {
  const notices = useNotices();
  const tags = useMemo(
    () =>
      new ProjectTags(
        {
          invoke: (cmd, args) => invoke(cmd, args),
          toast: (text, id) => notices.show({ id, text, kind: 'error', durationMs: 8_000 }),
          now: () => Date.now(),
        },
        kind,
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [kind],
  );
  useSyncExternalStore(
    (fn) => tags.subscribe(fn),
    () => tags.state,
  );
  return tags;
}

export function FilterChips({ tags }: { tags: ProjectTags }) {
  const live = liveProjects(tags.state.projects);
  if (live.length === 0) return null;
  const chip = (on: boolean) =>
    `rounded-full border px-2.5 py-0.5 text-[12px] ${on ? 'border-zinc-900 bg-zinc-900 text-white' : 'border-zinc-300 bg-white hover:bg-zinc-100'}`;
  return (
    <div role="group" aria-label="Filter by project" className="flex flex-wrap gap-1.5">
      <button type="button" aria-pressed={tags.state.filter === null} className={chip(tags.state.filter === null)} onClick={() => tags.setFilter(null)}>
        All
      </button>
      {live.map((p) => (
        <button key={p.id} type="button" aria-pressed={tags.state.filter === p.id} className={chip(tags.state.filter === p.id)} onClick={() => tags.setFilter(p.id)}>
          {p.name}
        </button>
      ))}
    </div>
  );
}

// "Add to project…" on a row: check boxes of the live projects; ticking goes through the queue.
export function ProjectPicker({ tags, itemId, label, onChanged }: { tags: ProjectTags; itemId: number; label: string; onChanged?: () => void }) {
  const [open, setOpen] = useState(false);
  const [above, setAbove] = useState(false);
  const [search, setSearch] = useState('');
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const live = liveProjects(tags.state.projects);
  const mine = tags.state.tags.get(itemId) ?? [];
  const shown = live.length > 8 ? live.filter((p) => matchesSearch(p.name, search)) : live;

  useEffect(() => {
    if (!open) return;
    const outside = (e: Event) => {
      const t = e.target as Node;
      if (!pop.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('focusin', outside);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('focusin', outside);
    };
  }, [open]);

  const toggleOpen = () => {
    if (!open && button.current) {
      // Above the button when the scrolling list has more room there.
      let scroller: HTMLElement | null = button.current.parentElement;
      while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
      const box = (scroller ?? document.documentElement).getBoundingClientRect();
      const b = button.current.getBoundingClientRect();
      setAbove(b.top - Math.max(0, box.top) > Math.min(window.innerHeight, box.bottom) - b.bottom);
      setSearch('');
    }
    setOpen(!open);
  };

  return (
    <span className="relative inline-block">
      <button
        ref={button}
        type="button"
        aria-label={label}
        aria-expanded={open}
        title="Add to project…"
        className="rounded px-1.5 text-[12px] text-zinc-500 hover:bg-zinc-200"
        onClick={toggleOpen}
      >
        Add to project…
      </button>
      {open && (
        <div
          ref={pop}
          role="dialog"
          aria-label="Projects"
          className={`absolute right-0 z-20 w-56 rounded-md border border-zinc-200 bg-white p-2 shadow-lg ${above ? 'bottom-full mb-1' : 'top-full mt-1'}`}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.stopPropagation();
              setOpen(false);
              button.current?.focus();
            }
          }}
        >
          <div className="mb-1 text-[12px] font-medium text-zinc-500">Projects</div>
          {live.length > 8 && (
            <input autoFocus placeholder="Search" aria-label="Search" value={search} onChange={(e) => setSearch(e.target.value)} className="mb-1 w-full rounded border px-1.5 py-0.5 text-[13px]" />
          )}
          {live.length === 0 && <div className="text-[12px] text-zinc-500">No projects yet. Make one with New project in the sidebar.</div>}
          {live.length > 0 && shown.length === 0 && <div className="text-[12px] text-zinc-500">No projects match.</div>}
          {shown.map((p) => (
            <label key={p.id} className="flex items-center gap-2 py-0.5 text-[13px]">
              <input
                type="checkbox"
                checked={mine.includes(p.id)}
                onChange={(e) => void tags.toggle(itemId, p.id, e.target.checked).then(onChanged, () => onChanged?.())}
              />
              <span className="truncate">{p.name}</span>
            </label>
          ))}
        </div>
      )}
    </span>
  );
}
