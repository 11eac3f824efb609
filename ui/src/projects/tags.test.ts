import { describe, expect, it } from 'vitest';

import { MEETING_GONE, PROJECT_GONE, type Project, ProjectTags, tagNames } from './tags';

const project = (id: number, name: string, archived = false): Project => ({
  id,
  name,
  created_at: 1,
  archived_at: archived ? 2 : null,
  meetings: 0,
  documents: 0,
});

// A core whose answers are held until released, so overlapping calls can be ordered by hand.
class Core {
  calls: [string, Record<string, unknown> | undefined][] = [];
  toasts: string[] = [];
  held: { cmd: string; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => null;
  hold = false;
  clock = 0;
  deps = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => {
      this.calls.push([cmd, args]);
      if (this.hold) return new Promise<T>((resolve, reject) => this.held.push({ cmd, resolve: resolve as (v: unknown) => void, reject }));
      try {
        return Promise.resolve(this.answer(cmd, args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    toast: (text: string) => void this.toasts.push(text),
    now: () => this.clock,
  };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('ProjectTags', () => {
  it('builds the meeting → projects map and names only live projects', async () => {
    const core = new Core();
    core.answer = (cmd, args) =>
      cmd === 'list_projects'
        ? [project(1, 'Beta'), project(2, 'Alpha'), project(3, 'Old', true)]
        : ({ 1: [10, 11], 2: [10], 3: [10] } as Record<number, number[]>)[args!.projectId as number];
    const tags = new ProjectTags(core.deps);
    await tags.read();
    expect(tags.state.tags.get(10)).toEqual([1, 2, 3]);
    expect(tagNames(tags.state, 10)).toBe('Alpha, Beta');
    expect(tagNames(tags.state, 12)).toBe('');
  });

  it('applies only the newest of overlapping reads', async () => {
    const core = new Core();
    const tags = new ProjectTags(core.deps);
    core.hold = true;
    const first = tags.read();
    const second = tags.read();
    const lists = core.held.filter((h) => h.cmd === 'list_projects');
    lists[1].resolve([project(2, 'New')]);
    await flush();
    core.held.filter((h) => h.cmd === 'project_notes').forEach((h) => h.resolve([5]));
    await second;
    lists[0].resolve([project(1, 'Stale')]);
    await flush();
    core.held.filter((h) => h.cmd === 'project_notes').forEach((h) => h.resolve([5]));
    await first;
    expect(tags.state.projects.map((p) => p.name)).toEqual(['New']);
  });

  it('keeps its state through a read that finds what it holds, and takes a changed one', async () => {
    const core = new Core();
    let projects = [project(1, 'A'), project(2, 'B')];
    let notes: Record<number, number[]> = { 1: [10, 11], 2: [10] };
    core.answer = (cmd, args) => (cmd === 'list_projects' ? projects.map((p) => ({ ...p })) : [...(notes[args!.projectId as number] ?? [])]);
    const tags = new ProjectTags(core.deps);
    await tags.read();
    const held = tags.state;
    let heard = 0;
    tags.subscribe(() => heard++);
    await tags.read();
    expect(tags.state).toBe(held);
    expect(heard).toBe(0);
    const changes: [string, () => void][] = [
      ['a meeting tagged', () => (notes = { 1: [10, 11], 2: [10, 12] })],
      ['a tag moved', () => (notes = { 1: [10], 2: [10, 11, 12] })],
      ['a project renamed', () => (projects = [project(1, 'A'), project(2, 'C')])],
      ['a project added', () => (projects = [...projects, project(3, 'D')])],
      ['a project archived', () => (projects = projects.map((p) => (p.id === 3 ? project(3, 'D', true) : p)))],
    ];
    for (const [what, change] of changes) {
      change();
      const before = tags.state;
      await tags.read();
      expect(tags.state, what).not.toBe(before);
    }
    expect(heard).toBe(changes.length);
    expect(tagNames(tags.state, 12)).toBe('C');
  });

  it('keeps the filter only while its project is live', async () => {
    const core = new Core();
    let archived = false;
    core.answer = (cmd) => (cmd === 'list_projects' ? [project(1, 'A', archived)] : []);
    const tags = new ProjectTags(core.deps);
    tags.setFilter(1);
    await tags.read();
    expect(tags.state.filter).toBe(1);
    archived = true;
    await tags.read();
    expect(tags.state.filter).toBeNull();
  });

  it('queues toggles so each reads the set the core has after the previous one', async () => {
    const core = new Core();
    let stored = [1];
    core.answer = (cmd, args) => {
      if (cmd === 'note_projects') return [...stored];
      if (cmd === 'set_note_projects') stored = args!.projectIds as number[];
      if (cmd === 'list_projects') return [];
      return null;
    };
    const tags = new ProjectTags(core.deps);
    await Promise.all([tags.toggle(7, 2, true), tags.toggle(7, 1, false)]);
    expect(stored).toEqual([2]);
    const sets = core.calls.filter(([c]) => c === 'set_note_projects').map(([, a]) => a!.projectIds);
    expect(sets).toEqual([[1, 2], [2]]);
    const order = core.calls.map(([c]) => c).filter((c) => c !== 'project_notes');
    expect(order).toEqual(['note_projects', 'set_note_projects', 'list_projects', 'note_projects', 'set_note_projects', 'list_projects']);
  });

  it.each([
    [PROJECT_GONE, [PROJECT_GONE], true],
    [MEETING_GONE, [], true],
    ['A project with that name already exists.', ['A project with that name already exists.'], false],
    [{ code: 42 }, ['Something went wrong. Try again.'], false],
  ])('failure %j', async (error, toasts, readsAgain) => {
    const core = new Core();
    core.answer = (cmd) => {
      if (cmd === 'note_projects') throw error;
      return [];
    };
    const tags = new ProjectTags(core.deps);
    await tags.toggle(7, 1, true).catch(() => {});
    await flush();
    expect(core.toasts).toEqual(toasts);
    expect(core.calls.some(([c]) => c === 'list_projects')).toBe(readsAgain);
  });

  it('tags a meeting started under a filter within 60 s only', async () => {
    const core = new Core();
    core.answer = (cmd) => (cmd === 'note_projects' ? [] : cmd === 'list_projects' ? [project(4, 'P')] : []);
    const tags = new ProjectTags(core.deps);
    await tags.read();
    tags.setFilter(4);
    tags.startPressed();
    core.clock = 59_000;
    tags.liveMeeting(30);
    await flush();
    await flush();
    expect(core.calls.filter(([c]) => c === 'set_note_projects').map(([, a]) => a)).toEqual([{ noteId: 30, projectIds: [4] }]);
    tags.startPressed();
    core.clock = 59_000 + 61_000;
    tags.liveMeeting(31);
    tags.startPressed();
    tags.setFilter(null);
    tags.liveMeeting(32);
    await flush();
    expect(core.calls.filter(([c]) => c === 'set_note_projects')).toHaveLength(1);
  });

  it('documents go through the project links', async () => {
    const core = new Core();
    core.answer = (cmd) => (cmd === 'list_projects' ? [project(1, 'A')] : cmd === 'project_documents' ? [9] : null);
    const tags = new ProjectTags(core.deps, 'documents');
    await tags.toggle(9, 1, true);
    await tags.toggle(9, 1, false);
    expect(core.calls.filter(([c]) => c.includes('project_document')).map(([c, a]) => [c, a])).toEqual([
      ['add_project_document', { projectId: 1, docId: 9 }],
      ['project_documents', { projectId: 1 }],
      ['remove_project_document', { projectId: 1, docId: 9 }],
      ['project_documents', { projectId: 1 }],
    ]);
    expect(tags.state.tags.get(9)).toEqual([1]);
  });
});
