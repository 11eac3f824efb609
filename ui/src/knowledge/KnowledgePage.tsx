// The Knowledge page: the user's documents, added by the file dialog or by dropping files on
// the window, their state and actions, project tags, and "Try a question" over their passages.
import { type FormEvent, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { useFrame } from '../app/frame';
import { useNotices } from '../common/notices';
import { PageFrame } from '../common/PageFrame';
import { PagedReads, pageOf } from '../common/pagedReads';
import { Windowed } from '../common/Windowed';
import { FilterChips, ProjectPicker, useProjectTags } from '../projects/ProjectPicker';
import { liveProjects, tagNames } from '../projects/tags';
import { invoke, listen } from '../shell';
import { DRAG_DROP_EVENT, DRAG_ENTER_EVENT, DRAG_LEAVE_EVENT, DRAG_OVER_EVENT, type DropPayload } from '../shell/drop';
import {
  type DocAction,
  type Document,
  type Passage,
  type Piece,
  addedText,
  documentStatus,
  groupPassages,
  highlightExcerpt,
  passagePlace,
} from './rules';

const DONE: Record<DocAction, string> = {
  archive: 'Document archived',
  restore: 'Document restored',
  delete: 'Document deleted',
};
const TONE: Record<string, string> = {
  normal: 'text-zinc-600',
  busy: 'text-amber-600',
  muted: 'text-zinc-400',
  error: 'text-red-600',
};

export function Pieces({ pieces }: { pieces: Piece[] }) {
  return (
    <>
      {pieces.map((p, i) => (p.bold ? <b key={i}>{p.text}</b> : <span key={i}>{p.text}</span>))}
    </>
  );
}

// Documents a page of the list asks for, and the most a read from its top asks for again (what
// the user had scrolled to).
const DOCS_PAGE = 100;
const DOCS_REREAD_MAX = 2_000;
// A row of one line, as drawn; measured once drawn.
const ROW_HEIGHT = 36;

type TryState =
  | { kind: 'none' }
  | { kind: 'busy' }
  | { kind: 'text'; text: string }
  | { kind: 'hits'; query: string; hits: Passage[] };

const docKey = (d: Document) => String(d.id);
const docHeight = () => ROW_HEIGHT;

export function KnowledgePage() {
  const frame = useFrame();
  const notices = useNotices();
  const tags = useProjectTags('documents');
  const [docs, setDocs] = useState<Document[] | null>(null);
  const [busyRows, setBusyRows] = useState<Set<number>>(new Set());
  const [confirming, setConfirming] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
  const [question, setQuestion] = useState('');
  const [tried, setTried] = useState<TryState>({ kind: 'none' });
  const error = useCallback((text: string) => notices.show({ text, kind: 'error', durationMs: 8_000 }), [notices]);

  // The documents read so far, newest first, and where the next page starts.
  const [next, setNext] = useState<string | null>(null);
  const held = useRef({ count: 0, next: null as string | null });
  held.current = { count: docs?.length ?? 0, next };
  const docsRef = useRef(docs);
  docsRef.current = docs;
  const pages = useMemo(() => new PagedReads(DOCS_PAGE, DOCS_REREAD_MAX), []);
  const readList = useCallback(() => {
    pages
      .top(invoke('kb_list', { limit: pages.topLimit(held.current.count), cursor: null }), (reply) => {
        const page = pageOf<Document>(reply, 'documents');
        pages.held(page.rows.length, page.next);
        setDocs(page.rows);
        setNext(page.next);
      })
      .catch((e) => console.warn('kb_list failed:', e));
  }, [pages]);
  const loadMore = useCallback(() => {
    pages
      .more(
        held.current.next,
        (cursor) => invoke('kb_list', { limit: DOCS_PAGE, cursor }),
        (reply) => {
          const page = pageOf<Document>(reply, 'documents');
          pages.held(held.current.count + page.rows.length, page.next);
          setDocs((d) => [...(d ?? []), ...page.rows]);
          setNext(page.next);
        },
      )
      .catch((e) => console.warn('kb_list failed:', e));
  }, [pages]);
  // The pages far below the rows drawn go (PagedReads.cut); the rows drawn are of the documents
  // the project filter keeps, the pages of all of them.
  const shownRef = useRef<Document[]>([]);
  const keepTo = useCallback(
    (drawn: number) => {
      const all = docsRef.current ?? [];
      const last = shownRef.current[drawn];
      const cut = pages.cut(last === undefined ? all.length : all.indexOf(last));
      if (!cut || cut.end >= held.current.count) return;
      setDocs((d) => d && d.slice(0, cut.end));
      setNext(cut.next);
    },
    [pages],
  );

  useEffect(() => {
    readList();
    void tags.read();
    const stop = listen('knowledge-changed', () => {
      readList();
      void tags.read();
    });
    return () => void stop.then((f) => f());
  }, [readList, tags]);

  const importPaths = useCallback(
    async (paths: string[]) => {
      if (paths.length === 0) return;
      try {
        const refused = await invoke<string[]>('kb_import', { paths });
        const list = Array.isArray(refused) ? refused : [];
        for (const r of list) error(r);
        const added = addedText(paths.length, list.length);
        if (added) notices.show({ text: added, durationMs: 4_000 });
      } catch (e) {
        error(`Couldn't add the files: ${String(e)}`);
      }
      readList();
    },
    [error, notices, readList],
  );

  const pick = async () => {
    try {
      const paths = await invoke<string[] | null>('kb_pick');
      if (Array.isArray(paths)) await importPaths(paths);
    } catch (e) {
      error(`Couldn't pick files: ${String(e)}`);
    }
  };

  useEffect(() => {
    const stops = [
      listen(DRAG_ENTER_EVENT, () => setDragging(true)),
      listen(DRAG_OVER_EVENT, () => setDragging(true)),
      listen(DRAG_LEAVE_EVENT, () => setDragging(false)),
      listen<DropPayload>(DRAG_DROP_EVENT, (e) => {
        setDragging(false);
        const paths = Array.isArray(e.payload?.paths) ? e.payload.paths.filter((p) => typeof p === 'string') : [];
        void importPaths(paths);
      }),
    ];
    return () => stops.forEach((s) => void s.then((f) => f()));
  }, [importPaths]);

  const run = async (doc: Document, action: DocAction) => {
    setConfirming(null);
    setBusyRows((s) => new Set(s).add(doc.id));
    try {
      await invoke(`kb_${action}`, { id: doc.id });
      notices.show({ text: DONE[action], durationMs: 4_000 });
    } catch (e) {
      error(`Couldn't ${action} the document: ${String(e)}`);
    }
    readList();
    setBusyRows((s) => {
      const n = new Set(s);
      n.delete(doc.id);
      return n;
    });
  };

  const ask = useCallback(async (text: string) => {
    const q = text.trim();
    if (!q) return;
    setTried({ kind: 'busy' });
    try {
      const hits = await invoke<Passage[]>('kb_search', { query: q, k: 5 });
      if (Array.isArray(hits) && hits.length > 0) {
        setTried({ kind: 'hits', query: q, hits });
        return;
      }
      const indexing = await invoke<boolean>('kb_indexing').catch(() => false);
      setTried({
        kind: 'text',
        text: indexing === true ? 'Still indexing your documents on this computer. Try again in a moment.' : 'Nothing in your documents matches that yet.',
      });
    } catch (e) {
      setTried({ kind: 'text', text: `Search failed: ${String(e)}` });
    }
  }, []);

  // Opened from the search box: its text is the question, asked at once.
  const seeded = useRef<string | null>(null);
  useEffect(() => {
    if (frame.seed !== null && frame.seed !== seeded.current) {
      seeded.current = frame.seed;
      setQuestion(frame.seed);
      void ask(frame.seed);
    }
  }, [frame.seed, ask]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void ask(question);
  };

  const now = new Date();
  const filter = tags.state.filter;
  const shown = (docs ?? []).filter((d) => filter === null || (tags.state.tags.get(d.id) ?? []).includes(filter));
  shownRef.current = shown;
  const filterName = liveProjects(tags.state.projects).find((p) => p.id === filter)?.name;
  // A project's documents may all lie past the pages read: read on until one shows or none is left.
  const noneShown = shown.length === 0;
  useEffect(() => {
    if (filter !== null && noneShown && next !== null) loadMore();
  }, [filter, noneShown, next, loadMore]);
  const grouped = tried.kind === 'hits' ? groupPassages(tried.query, tried.hits) : null;

  return (
    <PageFrame id="knowledge" title="Knowledge" full={shown.length > 0}>
      <div className="flex items-center justify-between gap-4">
        <div className="flex flex-col gap-1 text-[13px] text-zinc-600">
          <p>
            Live Answers and Ask search these. Your files stay on this computer; only the passages that match a question are
            sent, to be processed, not stored.
          </p>
          <p>Past meetings recorded with Cloud enabled are searched on this computer too; only the passages that match a question are sent with it.</p>
        </div>
        <button type="button" className="shrink-0 rounded-md bg-zinc-900 px-3 py-1.5 text-sm text-white" onClick={() => void pick()}>
          Add documents
        </button>
      </div>
      <div
        data-testid="drop-zone"
        data-dragging={dragging}
        className={`rounded-lg border-2 border-dashed p-4 text-center text-[13px] ${dragging ? 'border-sky-500 bg-sky-50 text-sky-700' : 'border-zinc-300 text-zinc-500'}`}
      >
        Drop PDF, Word, Markdown or text files here, up to 10 MB each
      </div>
      {(docs?.length ?? 0) > 0 && <FilterChips tags={tags} />}
      {filter !== null && shown.length === 0 && filterName && <p className="text-[13px] text-zinc-500">No documents in {filterName} yet.</p>}
      {shown.length > 0 && (
        <div role="table" aria-label="Documents" className="w-full text-left text-[13px]">
          <div role="row" className="flex gap-2 text-[12px] text-zinc-500">
            <div role="columnheader" className="flex-1 py-1">
              Document
            </div>
            <div role="columnheader" className="w-28 shrink-0 py-1">
              Added
            </div>
            <div role="columnheader" className="w-52 shrink-0 py-1">
              Status
            </div>
            <div role="columnheader" className="w-56 shrink-0 py-1">
              <span className="sr-only">Actions</span>
            </div>
          </div>
          <Windowed
            items={shown}
            keyOf={docKey}
            estimate={docHeight}
            onNearEnd={loadMore}
            onDrawn={keepTo}
            testId="documents-list"
            render={(d: Document) => {
              const s = documentStatus(d, now);
              const names = tagNames(tags.state, d.id);
              const busy = busyRows.has(d.id);
              return (
                <div role="row" data-doc={d.name} className={`flex items-start gap-2 border-t border-zinc-200 ${d.status === 'archived' ? 'opacity-60' : ''}`}>
                  <div role="cell" className="min-w-0 flex-1 py-1.5">
                    <b>{d.name}</b>
                    {names && <span className="text-zinc-500"> · {names}</span>}
                  </div>
                  <div role="cell" className="w-28 shrink-0 py-1.5 text-zinc-600">
                    {s.added}
                  </div>
                  <div role="cell" className={`w-52 shrink-0 py-1.5 ${TONE[s.tone]}`} data-testid="doc-status">
                    {s.text}
                  </div>
                  <div role="cell" className="flex w-56 shrink-0 flex-wrap justify-end gap-1 py-1.5">
                    {d.status !== 'indexing' && (
                      <ProjectPicker tags={tags} itemId={d.id} label={`Projects for ${d.name}`} onChanged={readList} />
                    )}
                    {confirming === d.id ? (
                      <>
                        <button type="button" disabled={busy} className="rounded px-1.5 text-red-600 hover:bg-red-50" onClick={() => void run(d, 'delete')}>
                          Delete for good
                        </button>
                        <button type="button" disabled={busy} className="rounded px-1.5 hover:bg-zinc-200" onClick={() => setConfirming(null)}>
                          Cancel
                        </button>
                      </>
                    ) : (
                      s.actions.map((a) => (
                        <button
                          key={a.label}
                          type="button"
                          disabled={busy}
                          className="rounded px-1.5 hover:bg-zinc-200 disabled:opacity-50"
                          onClick={() => (a.action === 'delete' && d.status !== 'indexing' ? setConfirming(d.id) : void run(d, a.action))}
                        >
                          {a.label}
                        </button>
                      ))
                    )}
                  </div>
                </div>
              );
            }}
          />
        </div>
      )}
      <form onSubmit={submit} className="flex flex-col gap-1.5 rounded-lg border border-zinc-200 bg-white p-3" aria-label="Try a question">
        <label htmlFor="kb-try" className="text-[13px] font-medium">
          Try a question
        </label>
        <input
          id="kb-try"
          placeholder="What is our SSO policy?"
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
          className="rounded border border-zinc-300 px-2 py-1 text-[13px]"
        />
        <p className="text-[12px] text-zinc-500">These are the passages Live Answers would use for this question.</p>
        {tried.kind === 'text' && <p className="text-[13px] text-zinc-700">{tried.text}</p>}
        {grouped &&
          grouped.groups.map((g) => (
            <div key={g.source} data-testid="passage-group" className="mt-1">
              <div className="text-[13px] font-semibold">{g.source}</div>
              {g.passages.map((p) => (
                <p key={p.id} className="text-[13px] text-zinc-700">
                  <span className="text-zinc-500">{passagePlace(p)}</span>
                  <Pieces pieces={highlightExcerpt(p.text, grouped.words)} />
                </p>
              ))}
            </div>
          ))}
      </form>
    </PageFrame>
  );
}
