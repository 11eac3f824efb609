// The sidebar's projects: the live ones by name, "New project", and the archived ones in a
// group of their own.
import { useState } from 'react';

import { useFrame } from '../app/frame';
import { appLocale } from '../common/locale';
import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import { liveProjects } from './tags';
import { useProjectList } from './useProjectList';

export function ProjectsSidebar() {
  const frame = useFrame();
  const notices = useNotices();
  const { projects, read } = useProjectList();
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const collapsed = frame.settings.sidebarCollapsed;
  const live = liveProjects(projects);
  const archived = projects.filter((p) => p.archived_at != null).sort((a, b) => a.name.localeCompare(b.name, appLocale()));
  const openArchived = archived.some((p) => p.id === frame.openProject);
  if (collapsed) return null;

  const create = async (field: HTMLInputElement) => {
    const n = name.trim();
    if (!n || creating) return;
    setCreating(true);
    try {
      const id = await invoke<number>('create_project', { name: n });
      setNaming(false);
      setName('');
      await read();
      frame.setOpenProject(id);
    } catch (e) {
      notices.show({ text: String(e), kind: 'error', durationMs: 8_000 });
      if (document.activeElement !== field) setNaming(false);
    } finally {
      setCreating(false);
    }
  };

  const row = (id: number, label: string, count: number) => (
    <button
      key={id}
      type="button"
      aria-current={frame.openProject === id ? 'page' : undefined}
      className={`flex w-full items-center gap-2 rounded-lg px-3 py-1 text-left text-[13px] hover:bg-zinc-200/70 ${frame.openProject === id ? 'bg-white font-medium shadow-sm' : ''}`}
      onClick={() => frame.setOpenProject(id)}
    >
      <span className="truncate">{label}</span>
      {count > 0 && <span className="ml-auto text-[11px] text-zinc-500">{count}</span>}
    </button>
  );

  return (
    <div role="group" aria-label="Projects" className="mt-3 flex flex-col gap-0.5">
      <div className="px-3 text-[11px] font-semibold uppercase tracking-wide text-zinc-500">Projects</div>
      {live.map((p) => row(p.id, p.name, p.meetings))}
      {naming ? (
        <input
          autoFocus
          aria-label="Project name"
          placeholder="Project name"
          value={name}
          disabled={creating}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void create(e.currentTarget);
            else if (e.key === 'Escape') {
              setNaming(false);
              setName('');
            }
          }}
          onBlur={() => {
            if (!name.trim()) setNaming(false);
          }}
          className="mx-2 rounded border border-zinc-300 px-2 py-0.5 text-[13px]"
        />
      ) : (
        <button type="button" className="rounded-lg px-3 py-1 text-left text-[13px] text-zinc-600 hover:bg-zinc-200/70" onClick={() => setNaming(true)}>
          New project
        </button>
      )}
      {archived.length > 0 && (
        <details open={archivedOpen || openArchived} onToggle={(e) => setArchivedOpen((e.target as HTMLDetailsElement).open)}>
          <summary className="cursor-pointer px-3 py-1 text-[12px] text-zinc-500">Archived ({archived.length})</summary>
          {archived.map((p) => row(p.id, p.name, p.meetings))}
        </details>
      )}
    </div>
  );
}
