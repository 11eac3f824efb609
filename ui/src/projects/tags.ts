// Projects as the lists see them: the live projects, which meetings (or documents) belong to
// which projects, the project filter, and the tag changes the rows make. Reads overlap freely;
// only the newest one started is applied. Tag changes run one after another, each reading the
// set as the core has it at that moment.

import { appLocale } from '../common/locale';

export interface Project {
  id: number;
  name: string;
  brief?: string | null;
  created_at: number;
  archived_at?: number | null;
  meetings: number;
  documents: number;
}

export const PROJECT_GONE = 'That project no longer exists.';
export const MEETING_GONE = 'That meeting no longer exists.';
export const FALLBACK = 'Something went wrong. Try again.';
export const TAG_WINDOW_MS = 60_000;

export interface TagDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // An error toast; `id` keeps one of a kind on screen.
  toast(text: string, id: string): void;
  now(): number;
}

export interface TagsState {
  projects: Project[];
  tags: Map<number, number[]>;
  filter: number | null;
}

export function liveProjects(projects: Project[]): Project[] {
  return projects.filter((p) => p.archived_at == null).sort((a, b) => a.name.localeCompare(b.name, appLocale()));
}

// The names of the live projects an item belongs to, joined for its row.
export function tagNames(state: TagsState, itemId: number): string {
  const ids = state.tags.get(itemId) ?? [];
  return liveProjects(state.projects)
    .filter((p) => ids.includes(p.id))
    .map((p) => p.name)
    .join(', ');
}

function sameProjects(a: Project[], b: Project[]): boolean {
  return a.length === b.length && a.every((p, i) => JSON.stringify(p) === JSON.stringify(b[i]));
}

function sameTags(a: Map<number, number[]>, b: Map<number, number[]>): boolean {
  if (a.size !== b.size) return false;
  for (const [item, ids] of a) {
    const other = b.get(item);
    if (!other || other.length !== ids.length || ids.some((id, i) => id !== other[i])) return false;
  }
  return true;
}

// `kind` chooses what is tagged: meetings (through their own project sets) or knowledge
// documents (through the project's document links).
export class ProjectTags {
  state: TagsState = { projects: [], tags: new Map(), filter: null };
  private readNo = 0;
  private queue: Promise<void> = Promise.resolve();
  private listeners = new Set<() => void>();
  private pending: { projectId: number; at: number } | null = null;

  constructor(
    private deps: TagDeps,
    readonly kind: 'meetings' | 'documents' = 'meetings',
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(next: Partial<TagsState>) {
    this.state = { ...this.state, ...next };
    for (const fn of this.listeners) fn();
  }

  async read(): Promise<void> {
    const no = ++this.readNo;
    try {
      const projects = await this.deps.invoke<Project[]>('list_projects', { includeArchived: true });
      const lists = await Promise.all(
        projects.map((p) =>
          this.kind === 'meetings'
            ? this.deps.invoke<number[]>('project_notes', { projectId: p.id })
            : this.deps.invoke<number[]>('project_documents', { projectId: p.id }),
        ),
      );
      if (no !== this.readNo) return;
      const tags = new Map<number, number[]>();
      projects.forEach((p, i) => {
        for (const item of lists[i] ?? []) tags.set(item, [...(tags.get(item) ?? []), p.id]);
      });
      const live = projects.some((p) => p.id === this.state.filter && p.archived_at == null);
      const filter = live ? this.state.filter : null;
      // What the lists hold already keeps its state: a new one draws every row of a list again,
      // and the lists read the projects again each time they are read.
      if (filter === this.state.filter && sameProjects(projects, this.state.projects) && sameTags(tags, this.state.tags)) return;
      this.set({ projects, tags, filter });
    } catch (e) {
      if (no !== this.readNo) return;
      // A project deleted between the two reads: read once more.
      if (e === PROJECT_GONE) void this.read();
      else this.fail(e);
    }
  }

  // What a failed project command leads to.
  fail(e: unknown) {
    if (e === PROJECT_GONE) {
      this.deps.toast(PROJECT_GONE, 'projects-failure');
      void this.read();
    } else if (e === MEETING_GONE) {
      void this.read();
    } else {
      this.deps.toast(typeof e === 'string' && e ? e : FALLBACK, 'projects-failure');
    }
  }

  setFilter(filter: number | null) {
    this.pending = null;
    this.set({ filter });
  }

  // Ticks (on) or unticks a project for an item; queued behind any earlier change.
  toggle(itemId: number, projectId: number, on: boolean): Promise<void> {
    const run = async () => {
      try {
        if (this.kind === 'meetings') {
          const now = await this.deps.invoke<number[]>('note_projects', { noteId: itemId });
          const next = on ? [...new Set([...now, projectId])] : now.filter((id) => id !== projectId);
          await this.deps.invoke('set_note_projects', { noteId: itemId, projectIds: next });
        } else {
          await this.deps.invoke(on ? 'add_project_document' : 'remove_project_document', {
            projectId,
            docId: itemId,
          });
        }
        await this.read();
      } catch (e) {
        this.fail(e);
        throw e;
      }
    };
    const done = this.queue.then(run);
    this.queue = done.catch(() => {});
    return done;
  }

  // Start pressed with a project filter on: the meeting that starts is tagged with it.
  startPressed() {
    this.pending = this.state.filter == null ? null : { projectId: this.state.filter, at: this.deps.now() };
  }

  forgetStart() {
    this.pending = null;
  }

  liveMeeting(id: number) {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    if (this.deps.now() - p.at <= TAG_WINDOW_MS) void this.toggle(id, p.projectId, true).catch(() => {});
  }
}
