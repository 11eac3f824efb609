// A project's page: its name (renamed in place), counts, archive, restore and delete, and the
// tabs Meetings, Knowledge and Brief.
import { useCallback, useEffect, useMemo, useState } from 'react';

import { useFrame } from '../app/frame';
import { Choice } from '../common/Choice';
import { NewestRead } from '../common/newestRead';
import { useNotices } from '../common/notices';
import { type Document, documentStatus } from '../knowledge/rules';
import { asSummaries } from '../meetings/list';
import { useMeetings } from '../meetings/useMeetings';
import { invoke, listen } from '../shell';
import { shortDate } from '../todos/rules';
import { MEETING_GONE, PROJECT_GONE, type Project } from './tags';
import { useProjectList } from './useProjectList';

const BRIEF_MAX = 500;
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

export function ProjectPage({ id }: { id: number }) {
  const { projects } = useProjectList();
  const project = projects.find((p) => p.id === id);
  if (!project) return null;
  return <ProjectView key={project.id} project={project} />;
}

function ProjectView({ project }: { project: Project }) {
  const frame = useFrame();
  const notices = useNotices();
  const { read: readList } = useProjectList();
  const meetings = useMeetings();
  const [tab, setTab] = useState<'Meetings' | 'Knowledge' | 'Brief'>('Meetings');
  const [noteIds, setNoteIds] = useState<number[] | null>(null);
  const [docIds, setDocIds] = useState<number[] | null>(null);
  const [docs, setDocs] = useState<Document[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [brief, setBrief] = useState(project.brief ?? '');
  const archived = project.archived_at != null;
  const id = project.id;

  const noteReads = useMemo(() => new NewestRead(), []);
  const readNotes = useCallback(() => {
    noteReads.run(invoke<number[]>('project_notes', { projectId: id }), setNoteIds).catch((e) => console.warn('project_notes failed:', e));
  }, [id, noteReads]);
  // Every meeting, for the project's own and the "Add a meeting" choice: the main window reads
  // the list a page at a time, this page needs it whole. Read again when the meetings change.
  const [allNotes, setAllNotes] = useState<Record<string, unknown>[]>([]);
  const allReads = useMemo(() => new NewestRead(), []);
  const listVersion = meetings.state.listVersion;
  useEffect(() => {
    allReads
      .run(invoke<Record<string, unknown>[]>('list_notes'), (list) => setAllNotes(Array.isArray(list) ? list : []))
      .catch((e) => console.warn('list_notes failed:', e));
  }, [allReads, listVersion]);
  const docReads = useMemo(() => new NewestRead(), []);
  const readDocs = useCallback(() => {
    docReads
      .run(Promise.all([invoke<number[]>('project_documents', { projectId: id }), invoke<Document[]>('kb_list')]), ([ids, list]) => {
        setDocIds(ids);
        setDocs(Array.isArray(list) ? list : []);
      })
      .catch((e) => console.warn('project documents failed:', e));
  }, [id, docReads]);
  useEffect(() => {
    readNotes();
    readDocs();
    const stop = listen('knowledge-changed', readDocs);
    return () => void stop.then((f) => f());
  }, [readNotes, readDocs]);
  useEffect(() => setBrief(project.brief ?? ''), [project.brief]);

  const failed = (e: unknown) => {
    notices.show({ text: typeof e === 'string' && e ? e : 'Something went wrong. Try again.', kind: 'error', durationMs: 8_000 });
    if (e === PROJECT_GONE) void readList();
    if (e === MEETING_GONE) readNotes();
  };
  // One change: the command, then the main window's list read again.
  const change = async (cmd: string, args: Record<string, unknown>, done?: string): Promise<boolean> => {
    try {
      await invoke(cmd, args);
      if (done) notices.show({ text: done, durationMs: 4_000 });
      await readList();
      return true;
    } catch (e) {
      failed(e);
      return false;
    }
  };

  const finishRename = async () => {
    if (editing === null) return;
    const text = editing.trim();
    setEditing(null);
    if (!text || text === project.name) return;
    try {
      await invoke('rename_project', { id, name: text });
      await readList();
    } catch (e) {
      failed(e);
      if (e !== PROJECT_GONE) setEditing(text);
    }
  };

  const setMeeting = async (noteId: number, on: boolean) => {
    try {
      const now = await invoke<number[]>('note_projects', { noteId });
      const next = on ? [...new Set([...now, id])] : now.filter((p) => p !== id);
      await invoke('set_note_projects', { noteId, projectIds: next });
      readNotes();
      await readList();
    } catch (e) {
      failed(e);
    }
  };
  const setDocument = async (docId: number, on: boolean) => {
    if (await change(on ? 'add_project_document' : 'remove_project_document', { projectId: id, docId })) readDocs();
  };

  const all = asSummaries(allNotes).sort((a, b) => b.started_at - a.started_at || b.id - a.id);
  const inProject = all.filter((m) => noteIds?.includes(m.id));
  const addable = all.filter((m) => noteIds && !noteIds.includes(m.id));
  const projectDocs = docs.filter((d) => docIds?.includes(d.id));
  const addableDocs = docs.filter((d) => d.status !== 'indexing' && docIds && !docIds.includes(d.id));
  const meetingCount = noteIds?.length ?? project.meetings;
  const docCount = docIds?.length ?? project.documents;
  const now = new Date();

  const closeMenu = () => {
    setMenu(false);
    setConfirmDelete(false);
  };

  return (
    <section data-page="project" className="mx-auto flex w-full max-w-3xl flex-col gap-3 px-8 py-6">
      <div className="group flex items-center gap-2">
        {editing !== null ? (
          <input
            autoFocus
            aria-label="Project name"
            value={editing}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setEditing(e.target.value)}
            onBlur={() => void finishRename()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.currentTarget.blur();
              else if (e.key === 'Escape') setEditing(null);
            }}
            className="rounded border border-zinc-300 px-2 py-0.5 text-xl font-semibold"
          />
        ) : (
          <h1 className="text-xl font-semibold" onClick={() => !archived && setEditing(project.name)}>
            {project.name}
          </h1>
        )}
        {!archived && editing === null && (
          <button type="button" className="invisible rounded px-1.5 text-[12px] text-zinc-500 hover:bg-zinc-200 group-hover:visible focus:visible" onClick={() => setEditing(project.name)}>
            Rename
          </button>
        )}
        <div className="relative ml-auto">
          <button type="button" aria-label="Project actions" aria-expanded={menu} className="rounded px-2 py-0.5 hover:bg-zinc-200" onClick={() => (menu ? closeMenu() : setMenu(true))}>
            ⋯
          </button>
          {menu && (
            <div role="menu" className="absolute right-0 top-full z-20 mt-1 w-48 rounded-md border border-zinc-200 bg-white p-1 text-[13px] shadow-lg">
              {archived ? (
                <button type="button" role="menuitem" className="block w-full rounded px-2 py-1 text-left hover:bg-zinc-100" onClick={() => void change('restore_project', { id }, 'Restored.').then(closeMenu)}>
                  Restore
                </button>
              ) : (
                <button
                  type="button"
                  role="menuitem"
                  className="block w-full rounded px-2 py-1 text-left hover:bg-zinc-100"
                  onClick={() => void change('archive_project', { id }, "Archived. It's under Archived in the sidebar.").then(closeMenu)}
                >
                  Archive
                </button>
              )}
              {confirmDelete ? (
                <>
                  <button type="button" role="menuitem" className="block w-full rounded px-2 py-1 text-left text-red-600 hover:bg-red-50" onClick={() => void change('delete_project', { id }, 'Project deleted.').then(closeMenu)}>
                    Delete for good
                  </button>
                  <p className="px-2 text-[12px] text-zinc-500">Its meetings and documents stay.</p>
                </>
              ) : (
                <button type="button" role="menuitem" className="block w-full rounded px-2 py-1 text-left hover:bg-zinc-100" onClick={() => setConfirmDelete(true)}>
                  Delete project
                </button>
              )}
            </div>
          )}
        </div>
      </div>
      <div className="flex items-center gap-2 text-[13px] text-zinc-600">
        <span data-testid="project-counts">
          {plural(meetingCount, 'meeting')} · {plural(docCount, 'document')}
          {archived ? ' · Archived' : ''}
        </span>
        {archived && (
          <button type="button" className="rounded border border-zinc-300 px-2 py-0.5 hover:bg-zinc-100" onClick={() => void change('restore_project', { id }, 'Restored.')}>
            Restore
          </button>
        )}
      </div>
      <div role="tablist" className="flex gap-1 border-b border-zinc-200">
        {(['Meetings', 'Knowledge', 'Brief'] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={`px-3 py-1 text-[13px] ${tab === t ? 'border-b-2 border-zinc-900 font-medium' : 'text-zinc-500'}`} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {tab === 'Meetings' && (
        <div className="flex flex-col gap-1 text-[13px]">
          {noteIds !== null && inProject.length === 0 && <p className="text-zinc-500">No meetings in this project yet.</p>}
          {inProject.map((m) => (
            <div key={m.id} className="flex items-center gap-2">
              <button type="button" className="font-medium hover:underline" onClick={() => frame.openNote(m.id)}>
                {m.title}
              </button>
              <span className="text-zinc-500">{shortDate(m.started_at)}</span>
              {!archived && (
                <button type="button" className="ml-auto rounded px-1.5 text-zinc-500 hover:bg-zinc-200" onClick={() => void setMeeting(m.id, false)}>
                  Remove from project
                </button>
              )}
            </div>
          ))}
          {!archived && addable.length > 0 && (
            <Choice
              label="Add a meeting"
              value=""
              options={[{ value: '', label: 'Add a meeting…' }, ...addable.map((m) => ({ value: m.id, label: m.title, detail: shortDate(m.started_at) }))]}
              onChange={(v) => typeof v === 'number' && void setMeeting(v, true)}
            />
          )}
        </div>
      )}
      {tab === 'Knowledge' && (
        <div className="flex flex-col gap-1 text-[13px]">
          {docIds !== null && projectDocs.length === 0 && (
            <p className="text-zinc-500">
              {docs.length === 0
                ? 'No documents in this project yet. Add them in Knowledge first.'
                : addableDocs.length === 0 && docs.some((d) => d.status === 'indexing')
                  ? "No documents in this project yet. Your documents are still indexing. Add them here when they're ready."
                  : 'No documents in this project yet.'}
            </p>
          )}
          {projectDocs.map((d) => (
            <div key={d.id} className="flex items-center gap-2">
              <span className="font-medium">{d.name}</span>
              <span className="text-zinc-500">{documentStatus(d, now).text}</span>
              {!archived && (
                <button type="button" className="ml-auto rounded px-1.5 text-zinc-500 hover:bg-zinc-200" onClick={() => void setDocument(d.id, false)}>
                  Remove from project
                </button>
              )}
            </div>
          ))}
          {!archived && addableDocs.length > 0 && (
            <Choice
              label="Add a document"
              value=""
              options={[{ value: '', label: 'Add a document…' }, ...addableDocs.map((d) => ({ value: d.id, label: d.name }))]}
              onChange={(v) => typeof v === 'number' && void setDocument(v, true)}
            />
          )}
        </div>
      )}
      {tab === 'Brief' && (
        <div className="flex flex-col gap-1 text-[13px]">
          <label htmlFor="project-brief" className="text-zinc-600">
            A line or two about this project.
          </label>
          <textarea
            id="project-brief"
            rows={5}
            readOnly={archived}
            maxLength={BRIEF_MAX}
            value={brief}
            onChange={(e) => setBrief(e.target.value.slice(0, BRIEF_MAX))}
            onBlur={() => {
              if (brief.trim() !== (project.brief ?? '')) void change('set_project_brief', { id, brief });
            }}
            className="rounded border border-zinc-300 p-2"
          />
          <span className="self-end text-[12px] text-zinc-500">
            {brief.length} / {BRIEF_MAX}
          </span>
        </div>
      )}
    </section>
  );
}
