import { beforeEach, describe, expect, it } from 'vitest';

import { type Notice, placeNotice } from '../common/notices';
import { type ModelDeps, MeetingsModel, copyWithFallback, writtenForm } from './model';

type Handler = (e: { payload: unknown }) => void;

// A fake core: canned answers per command (a function of the arguments, or a value; an Error
// rejects), every call recorded, events delivered by hand, timers run by hand.
class FakeCore {
  calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  answers = new Map<string, unknown>();
  handlers = new Map<string, Set<Handler>>();
  notices: Notice[] = [];
  // What the notice area has on screen, by its rule: a notice with an id replaces an earlier one,
  // and dismissing an id takes it down.
  shown: (Notice & { key: number })[] = [];
  logs: string[] = [];
  timers = new Map<number, { fn: () => void; at: number }>();
  clock = 0;
  next = 1;
  signIns: string[] = [];

  deps(): ModelDeps {
    return {
      invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
        this.calls.push({ cmd, args });
        const a = this.answers.get(cmd);
        const v = typeof a === 'function' ? (a as (x?: Record<string, unknown>) => unknown)(args) : a;
        if (v instanceof Error) throw v.message;
        return v as T;
      },
      listen: async <T>(event: string, handler: (e: { payload: T }) => void) => {
        const set = this.handlers.get(event) ?? new Set();
        set.add(handler as Handler);
        this.handlers.set(event, set);
        return () => set.delete(handler as Handler);
      },
      notify: (n) => {
        this.notices.push(n);
        this.shown = placeNotice(this.shown, { ...n, key: this.notices.length }).shown;
      },
      dismiss: (id) => {
        this.shown = this.shown.filter((n) => n.id !== id);
      },
      log: (m) => this.logs.push(m),
      now: () => this.clock,
      setTimeout: (fn, ms) => {
        const id = this.next++;
        this.timers.set(id, { fn, at: this.clock + ms });
        return id;
      },
      clearTimeout: (id) => this.timers.delete(id as number),
      webCopy: async () => {
        throw new Error('no clipboard');
      },
      askForSignIn: (r) => this.signIns.push(r),
      onOnline: () => () => {},
    };
  }

  emit(event: string, payload?: unknown) {
    this.handlers.get(event)?.forEach((h) => h({ payload }));
  }

  advance(ms: number) {
    this.clock += ms;
    for (const [id, t] of [...this.timers]) {
      if (t.at > this.clock) continue;
      this.timers.delete(id);
      t.fn();
    }
  }

  names() {
    return this.calls.map((c) => c.cmd).filter((c) => !['list_notes', 'process_queued_notes'].includes(c));
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

let core: FakeCore;
let model: MeetingsModel;
beforeEach(() => {
  core = new FakeCore();
  core.answers.set('list_notes', []);
  core.answers.set('get_note', (a?: Record<string, unknown>) => ({
    id: a?.id,
    title: 'Standup',
    thoughts: 'before',
    cleanup_mode: 'cloud',
    segments: [{ id: 1, note_id: a?.id, stream: 'mic', start_ms: 0, end_ms: 900, text: 'hello' }],
  }));
  model = new MeetingsModel(core.deps(), { chosen: 'default', localOnly: false, signedIn: true });
  model.mount();
});

describe('start', () => {
  it('opens the microphone and the recorder together and takes the meeting in', async () => {
    core.answers.set('start_notes_recording', 7);
    expect(await model.start()).toBe(true);
    const s = model.state;
    expect(s.recording).toBe(true);
    expect(s.busy).toBe(false);
    expect(s.liveNote).toEqual({ id: 7, cleanup_mode: 'cloud' });
    expect(s.title).toBe('Standup');
    expect(s.thoughts).toBe('before');
    expect(s.lines.map((l) => l.text)).toEqual(['hello']);
    expect(core.calls.find((c) => c.cmd === 'open_notes_mic')?.args).toEqual({ chosen: 'default' });
    expect(core.calls.find((c) => c.cmd === 'start_notes_recording')?.args).toEqual({ localOnly: false, noteId: null });
    // A second start while recording does nothing.
    expect(await model.start()).toBe(false);
  });

  it('closes the microphone when the recorder refuses', async () => {
    core.answers.set('start_notes_recording', new Error('Already recording'));
    expect(await model.start()).toBe(false);
    expect(core.names()).toEqual(['open_notes_mic', 'start_notes_recording', 'close_notes_mic']);
    expect(core.notices.map((n) => n.text)).toEqual(['Could not start recording: Already recording']);
    expect(model.state).toMatchObject({ recording: false, busy: false, starting: false });
  });

  it('stops the recording when the microphone fails, and leaves no too-short notice', async () => {
    core.answers.set('open_notes_mic', new Error('not_found'));
    core.answers.set('start_notes_recording', 9);
    expect(await model.start()).toBe(false);
    expect(core.names()).toEqual(['open_notes_mic', 'start_notes_recording', 'stop_notes_recording']);
    core.emit('note-too-short', 9);
    expect(core.notices.map((n) => n.text)).toEqual(['Could not start recording: not_found']);
    // Another meeting's too-short notice still shows.
    core.emit('note-too-short', 10);
    expect(core.notices[1].text).toBe('Recording too short, not saved');
  });

  it('takes a failed start\'s notice down once a start succeeds', async () => {
    core.answers.set('start_notes_recording', new Error('Voice is still being set up. Try again in a few minutes.'));
    expect(await model.start()).toBe(false);
    expect(await model.start()).toBe(false);
    // One notice for the two failures, still on screen.
    expect(core.shown.map((n) => n.text)).toEqual(['Could not start recording: Voice is still being set up. Try again in a few minutes.']);
    core.answers.set('start_notes_recording', 7);
    expect(await model.start()).toBe(true);
    expect(core.shown).toEqual([]);
  });

  it('shows the core\'s notices of a recording one at a time: the later takes the earlier\'s place', () => {
    core.emit('notes-notice', 'System audio stopped, so only your side of the call is being recorded.');
    core.emit('notes-notice', 'System audio is back, so both sides of the call are being recorded.');
    expect(core.shown.map((n) => n.text)).toEqual(['System audio is back, so both sides of the call are being recorded.']);
    expect(core.notices.map((n) => n.kind)).toEqual(['error', 'error']);
  });

  it('undoes both halves when the meeting cannot be read', async () => {
    core.answers.set('start_notes_recording', 4);
    core.answers.set('get_note', new Error('gone'));
    expect(await model.start()).toBe(false);
    expect(core.names()).toEqual(['open_notes_mic', 'start_notes_recording', 'get_note', 'close_notes_mic', 'stop_notes_recording']);
    expect(core.notices.map((n) => n.text)).toEqual(['Could not start recording: gone']);
  });
});

describe('while recording', () => {
  beforeEach(async () => {
    core.answers.set('start_notes_recording', 7);
    await model.start();
  });

  it('takes lines, partials and cleaned texts of the live meeting only', () => {
    core.emit('notes_status', { ms: 5_500, paused: true });
    expect(model.state.elapsed).toBe(5);
    expect(model.state.status.paused).toBe(true);
    core.emit('transcript_partial', { note_id: 7, stream: 'system', start_ms: 5_000, text: 'so the' });
    core.emit('transcript_partial', { note_id: 8, stream: 'mic', start_ms: 5_000, text: 'other' });
    expect(model.state.partials.system?.start_ms).toBe(5_500);
    expect(model.state.partials.mic).toBeUndefined();
    core.emit('transcript_segment', { id: 2, note_id: 7, stream: 'system', start_ms: 5_000, end_ms: 6_000, text: 'so the plan' });
    core.emit('transcript_segment', { id: 3, note_id: 8, stream: 'system', start_ms: 5_000, end_ms: 6_000, text: 'elsewhere' });
    expect(model.state.partials.system).toBeUndefined();
    expect(model.state.lines.map((l) => l.text)).toEqual(['hello', 'so the plan']);
    core.emit('segment_cleaned', { note_id: 8, id: 2, text: 'nope' });
    core.emit('segment_cleaned', { note_id: 7, id: 2, text: 'So the plan.' });
    expect(model.state.lines[1]).toMatchObject({ text: 'So the plan.', fresh: true });
    core.advance(1_200);
    expect(model.state.lines[1].fresh).toBe(false);
  });

  it('saves typed notes before the stop, even within a second', async () => {
    model.typeThoughts('remember the budget');
    await model.stop();
    const names = core.names();
    expect(names.indexOf('save_note_thoughts')).toBeLessThan(names.indexOf('stop_notes_recording'));
    expect(core.calls.find((c) => c.cmd === 'save_note_thoughts')?.args).toEqual({ noteId: 7, text: 'remember the budget' });
    expect(model.state.recording).toBe(false);
    // The save timer was spent by the stop: nothing is sent twice.
    core.advance(2_000);
    expect(core.calls.filter((c) => c.cmd === 'save_note_thoughts')).toHaveLength(1);
  });

  it('saves typed notes a second after the last key', async () => {
    model.typeThoughts('a');
    core.advance(600);
    model.typeThoughts('ab');
    core.advance(999);
    await flush();
    expect(core.calls.filter((c) => c.cmd === 'save_note_thoughts')).toHaveLength(0);
    core.advance(1);
    await flush();
    expect(core.calls.filter((c) => c.cmd === 'save_note_thoughts').map((c) => c.args?.text)).toEqual(['ab']);
  });

  it('leaves following the microphone to the core, and reopens it only from the hint', async () => {
    core.advance(60_000);
    expect(core.calls.filter((c) => c.cmd === 'reopen_notes_mic')).toEqual([]);
    core.answers.set('reopen_notes_mic', true);
    await model.reopenMicFromHint();
    expect(core.names().slice(-2)).toEqual(['reopen_notes_mic', 'notes_mic_reopened']);
    expect(core.calls.find((c) => c.cmd === 'reopen_notes_mic')?.args).toEqual({ chosen: 'default', force: true });
    core.answers.set('reopen_notes_mic', false);
    await model.reopenMicFromHint();
    expect(core.names().filter((c) => c === 'notes_mic_reopened')).toHaveLength(1);
  });
});

describe('line edits', () => {
  it('offers the written form and stores the whole proposal', async () => {
    core.answers.set('edit_transcript_line', 'cube flow -> Kubeflow');
    await model.openNote(3);
    await model.editLine(1, 'we use Kubeflow');
    expect(model.state.open?.segments?.[0].text).toBe('we use Kubeflow');
    const offer = core.notices.at(-1)!;
    expect(offer.text).toBe('Spell "Kubeflow" this way from now on?');
    offer.action!.run();
    await flush();
    expect(core.calls.find((c) => c.cmd === 'add_dictionary_word')?.args).toEqual({ word: 'cube flow -> Kubeflow', noteId: 3 });
  });

  it('shows nothing without a proposal or without a meeting', async () => {
    core.answers.set('edit_transcript_line', null);
    await model.openNote(3);
    await model.editLine(1, 'x');
    expect(core.notices).toEqual([]);
    await model.openNote(null);
    core.answers.set('edit_transcript_line', 'Jira');
    await model.editLine(1, 'x');
    expect(core.notices).toEqual([]);
  });

  it('names the failure', async () => {
    core.answers.set('edit_transcript_line', new Error('Query returned no rows'));
    await model.editLine(1, 'x');
    expect(core.notices[0].text).toBe('Could not save the edit: Query returned no rows');
  });
});

describe('the rest', () => {
  it('drops an answer for a meeting no longer asked for', async () => {
    let release: () => void = () => {};
    core.answers.set('get_note', (a?: Record<string, unknown>) =>
      a?.id === 1 ? new Promise((r) => (release = () => r({ id: 1 }))) : { id: 2 },
    );
    const first = model.openNote(1);
    await model.openNote(2);
    release();
    await first;
    expect(model.state.open?.id).toBe(2);
  });

  it('names a meeting whose notes failed, or "your meeting"', async () => {
    core.answers.set('get_note', new Error('gone'));
    core.emit('notes-failed', 5);
    await flush();
    await flush();
    expect(core.notices[0].text).toBe('Summary didn\'t finish for "your meeting".');
    expect(core.notices[0].action?.label).toBe('Retry');
  });

  it('asks for sign-in before writing notes when signed out', async () => {
    model.setInputs({ chosen: 'default', localOnly: true, signedIn: false });
    await model.regenerate(5);
    expect(core.signIns).toEqual(['notes']);
    expect(core.names()).not.toContain('finalize_note');
  });

  it('copies through the core first, then the web view, and names both failures', async () => {
    const deps = core.deps();
    core.answers.set('copy_text', undefined);
    await copyWithFallback(deps, 'x');
    core.answers.set('copy_text', new Error('no display'));
    await expect(copyWithFallback(deps, 'x')).rejects.toThrow('native: no display; web: no clipboard');
    expect(core.logs.at(-1)).toBe('copy failed (native: no display; web: no clipboard)');
  });

  it('reads the written form after the last arrow', () => {
    expect(writtenForm('a -> b -> C ')).toBe('C');
    expect(writtenForm('Jira')).toBe('Jira');
  });
});

// A store of meetings `count` down to 1 (newest first) that pages as the core does: by limit and
// cursor, the search and the project applied, one meeting left out.
function pagedStore(count: number, inProject: (id: number) => boolean = () => false) {
  const rows = Array.from({ length: count }, (_, i) => ({ id: count - i, title: `Meeting ${count - i}`, started_at: count - i }));
  return (a?: Record<string, unknown>) => {
    const search = String(a?.search ?? '').trim().toLowerCase();
    const kept = rows.filter(
      (r) => r.id !== a?.leaveOut && (a?.projectId == null || inProject(r.id)) && r.title.toLowerCase().includes(search),
    );
    const from = typeof a?.cursor === 'string' ? kept.findIndex((r) => r.id < Number(a.cursor)) : 0;
    const limit = Number(a?.limit);
    const page = from < 0 ? [] : kept.slice(from, from + limit);
    const more = from >= 0 && from + limit < kept.length;
    return { notes: page, next: more ? String(page[page.length - 1].id) : null };
  };
}

const ids = () => model.state.notes.map((n) => n.id);

describe('the meeting list', () => {
  it('reads a page, then the next ones as asked, and reads as many again after a change', async () => {
    core.answers.set('list_notes', pagedStore(250));
    await model.refresh();
    expect(ids()).toHaveLength(100);
    expect(model.state).toMatchObject({ load: 'ready', hasMeetings: true, next: '151' });
    await model.loadMore();
    await model.loadMore();
    expect(ids()).toEqual(Array.from({ length: 250 }, (_, i) => 250 - i));
    expect(model.state.next).toBeNull();
    await model.loadMore();
    expect(core.calls.filter((c) => c.cmd === 'list_notes' && c.args?.cursor !== undefined)).toHaveLength(2);
    // A change reads the list from its top again, as far as it was read.
    const before = core.calls.length;
    core.emit('note_updated', 3);
    await flush();
    expect(core.calls.slice(before).map((c) => c.args?.limit)).toEqual([250]);
    expect(ids()).toHaveLength(250);
  });

  it('drops a page asked for before the list was read again from its top', async () => {
    core.answers.set('list_notes', pagedStore(300));
    await model.refresh();
    let release: () => void = () => {};
    const paged = pagedStore(300);
    core.answers.set('list_notes', (a?: Record<string, unknown>) =>
      a?.cursor === undefined ? paged(a) : new Promise((r) => (release = () => r(paged(a)))),
    );
    const more = model.loadMore();
    model.setListQuery({ search: 'meeting 2', project: null });
    await flush();
    release();
    await more;
    await flush();
    // Only the search's rows: the older list's second page came too late.
    expect(ids().every((id) => String(id).startsWith('2'))).toBe(true);
    expect(core.calls.at(-1)?.args).toMatchObject({ search: 'meeting 2' });
  });

  it('lets the pages far below the drawn rows go as the list comes back up, and reads them again', async () => {
    core.answers.set('list_notes', pagedStore(1_000));
    await model.refresh();
    for (let i = 0; i < 9; i++) await model.loadMore();
    expect(ids()).toHaveLength(1_000);
    // Scrolled back to the top: two pages below the screen stay.
    model.keepTo(40);
    expect(ids()).toEqual(Array.from({ length: 300 }, (_, i) => 1_000 - i));
    expect(model.state.next).toBe('701');
    // Scrolled down again, the pages come back in order, none twice.
    for (let i = 0; i < 7; i++) await model.loadMore();
    expect(ids()).toEqual(Array.from({ length: 1_000 }, (_, i) => 1_000 - i));
    // A change after the cut reads as many as the list holds again.
    model.keepTo(0);
    expect(ids()).toHaveLength(200);
    const before = core.calls.length;
    core.emit('note_updated', 3);
    await flush();
    expect(core.calls.slice(before).map((c) => c.args?.limit)).toEqual([200]);
  });

  it('knows an empty store from a query that keeps nothing', async () => {
    core.answers.set('list_notes', pagedStore(0));
    await model.refresh();
    expect(model.state).toMatchObject({ hasMeetings: false, notes: [] });

    core.answers.set('list_notes', pagedStore(5, (id) => id === 2));
    model.setListQuery({ search: 'zebra', project: null });
    await flush();
    expect(model.state).toMatchObject({ notes: [], hasMeetings: true });
    model.setListQuery({ search: 'zebra', project: 1 });
    await flush();
    expect(model.state).toMatchObject({ notes: [], hasMeetings: true, projectHasMeetings: true });
    core.answers.set('list_notes', pagedStore(5, () => false));
    model.setListQuery({ search: '', project: 1 });
    await flush();
    expect(model.state).toMatchObject({ notes: [], hasMeetings: true, projectHasMeetings: false });
  });
});
