import { describe, expect, it } from 'vitest';

import { Asker, CLOUD_OFF_ASK, SEARCH_FAILED, SearchBox, type SearchResult, buildGroups, momentLabel, sourceLabel } from './search';

const empty: SearchResult = { meetings: [], documents: [], todos: [], dictations: [] };

// Timers and answers by hand.
function bench() {
  const timers = new Map<number, () => void>();
  let next = 1;
  const pending: { query: string; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const box = new SearchBox({
    invoke: <T>(_cmd: string, args?: Record<string, unknown>) =>
      new Promise<T>((resolve, reject) => pending.push({ query: args!.query as string, resolve: resolve as (v: unknown) => void, reject })),
    setTimeout: (fn) => {
      timers.set(next, fn);
      return next++;
    },
    clearTimeout: (h) => void timers.delete(h as number),
    log: () => {},
  });
  const fire = () => {
    const fns = [...timers.values()];
    timers.clear();
    fns.forEach((f) => f());
  };
  return { box, timers, pending, fire };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('the search debounce', () => {
  it('sends one search for quick typing, with the last text', () => {
    const b = bench();
    for (const t of ['r', 'ro', 'roa', 'road ']) b.box.type(t);
    expect(b.timers.size).toBe(1);
    b.fire();
    expect(b.pending.map((p) => p.query)).toEqual(['road']);
  });

  it('drops an answer for an older text', async () => {
    const b = bench();
    b.box.type('road');
    b.fire();
    b.box.type('roadmap');
    b.fire();
    b.pending[1].resolve({ ...empty, todos: [{ text: 'new', created_at: 0 }] });
    await flush();
    b.pending[0].resolve({ ...empty, todos: [{ text: 'old', created_at: 0 }] });
    await flush();
    expect(b.box.state.result?.query).toBe('roadmap');
    expect(b.box.groups()[0].rows[0].pieces[0].text).toBe('new');
  });

  it('shows no groups for an answer to a text no longer in the field, and clears on empty', async () => {
    const b = bench();
    b.box.type('road');
    b.fire();
    b.pending[0].resolve({ ...empty, todos: [{ text: 'x', created_at: 0 }] });
    await flush();
    expect(b.box.groups()).toHaveLength(1);
    b.box.type('roadm');
    expect(b.box.groups()).toEqual([]);
    b.box.type('');
    expect(b.box.state.result).toBeNull();
    expect(b.timers.size).toBe(0);
  });

  it('a failure sets the flag until the text changes', async () => {
    const b = bench();
    b.box.type('road');
    b.fire();
    b.pending[0].reject('boom');
    await flush();
    expect(b.box.state.failed).toBe(true);
    expect(SEARCH_FAILED).toBe("Couldn't search. Try again.");
    b.box.type('roads');
    expect(b.box.state.failed).toBe(false);
  });
});

describe('groups', () => {
  it('builds rows, metas and targets in group order', () => {
    const groups = buildGroups(
      {
        meetings: [
          { noteId: 1, title: 'Roadmap review', text: '', startedAt: 0, startMs: null },
          { noteId: 2, title: 'Weekly', text: 'the roadmap slipped', startedAt: 0, startMs: 3_725_000 },
        ],
        documents: [{ id: 5, source: 'plan.pdf', text: 'Roadmap 2026', page: 4 }],
        todos: [],
        dictations: [{ id: 9, at: 0, text: 'email about roadmap' }],
      },
      'roadmap',
    );
    expect(groups.map((g) => g.title)).toEqual(['Meetings', 'Documents', 'Dictations']);
    const [title, passage] = groups[0].rows;
    expect(title.pieces).toEqual([{ text: 'Roadmap review', bold: false }]);
    expect(title.open).toEqual({ page: 'meeting', noteId: 1, jump: null });
    expect(passage.meta.split(' · ')).toEqual(['Weekly', expect.any(String), '1:02:05']);
    expect(passage.open).toEqual({ page: 'meeting', noteId: 2, jump: { note_id: 2, at_ms: 3_725_000, text: '' } });
    expect(passage.pieces.find((p) => p.bold)?.text).toBe('roadmap');
    expect(groups[1].rows[0].meta).toBe('plan.pdf · p. 4');
    expect(groups[1].rows[0].open).toEqual({ page: 'knowledge', query: 'roadmap' });
    expect(groups[2].rows[0].open).toEqual({ page: 'dictation', query: 'email about roadmap' });
    expect(groups[0].all).toEqual({ page: 'notes', query: 'roadmap' });
  });

  it.each([
    [0, '0:00'],
    [65_000, '1:05'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
  ])('moment %i', (ms, label) => expect(momentLabel(ms)).toBe(label));

  it.each([
    [{ source: 'Weekly', noteId: 2, startMs: 65_000 }, 'Weekly · 1:05'],
    [{ source: 'Weekly', noteId: 2 }, 'Weekly'],
    [{ source: 'a.pdf', page: 3 }, 'a.pdf · p. 3'],
    [{ source: 'a.pdf' }, 'a.pdf'],
  ])('source %j', (s, label) => expect(sourceLabel(s)).toBe(label));
});

describe('asking', () => {
  function asker(signedIn = true, cloud = true) {
    const held: { resolve(v: unknown): void; reject(e: unknown): void }[] = [];
    const calls: unknown[] = [];
    const state = { signedIn, cloud };
    const a = new Asker({
      invoke: <T>(_c: string, args?: Record<string, unknown>) => {
        calls.push(args);
        return new Promise<T>((resolve, reject) => held.push({ resolve: resolve as (v: unknown) => void, reject }));
      },
      signedIn: () => state.signedIn,
      cloudOn: () => state.cloud,
      facts: () => 'I am Ada',
    });
    return { a, held, calls, state };
  }
  it('ignores a blank or still-pending question and drops an outrun answer', async () => {
    const { a, held, calls } = asker();
    a.ask('  ');
    a.ask('why? ');
    a.ask('why?');
    expect(calls).toEqual([{ question: 'why?', facts: 'I am Ada' }]);
    a.ask('how?');
    held[0].resolve({ answer: 'old', sources: [] });
    await flush();
    expect(a.state).toMatchObject({ q: 'how?', answer: null });
    held[1].resolve({ answer: 'new', sources: [] });
    await flush();
    expect(a.state).toMatchObject({ q: 'how?', answer: 'new' });
  });
  it('asks again by itself when Cloud comes back', () => {
    const { a, calls, state } = asker(true, false);
    a.ask('why?');
    expect(a.state?.error).toBe(CLOUD_OFF_ASK);
    expect(calls).toEqual([]);
    state.cloud = true;
    a.cloudTurnedOn();
    expect(calls).toHaveLength(1);
  });
});
