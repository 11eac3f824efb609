import { describe, expect, it } from 'vitest';

import { Analytics, clientStorageKey, type AnalyticsDeps } from './usage';
import { RecordingClient } from './flags';

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(over: Partial<AnalyticsDeps> & { flags?: Record<string, unknown>; metrics?: unknown[] } = {}) {
  const client = new RecordingClient(over.flags ?? {});
  const store = new Map<string, string>();
  const invoked: { cmd: string; args?: Record<string, unknown> }[] = [];
  const listeners = new Map<string, (e: { payload: unknown }) => void>();
  let frame: (() => void) | null = null;
  let loads = 0;
  let assignment: unknown = { engine: 'parakeet', hardware_class: 'cpu_only' };
  const state = { version: '1.5.5', day: '2026-03-04' };
  const a = new Analytics({
    projectKey: 'phc_test',
    endpoint: 'https://ingest.example',
    load: async () => {
      loads++;
      return client;
    },
    storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
    invoke: async (cmd, args) => {
      invoked.push({ cmd, args });
      if (cmd === 'take_launch_metrics') return over.metrics ?? [];
      if (cmd === 'set_stt_flag') return assignment;
      return null;
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return async () => {};
    },
    appVersion: async () => state.version,
    today: () => state.day,
    nextFrame: (fn) => {
      frame = fn;
    },
    platform: 'linux',
    pageAddress: 'https://desktop.example/linux',
    ...over,
  });
  return {
    a,
    client,
    store,
    invoked,
    state,
    loads: () => loads,
    setAssignment: (v: unknown) => (assignment = v),
    metric: (name: string, props: Record<string, unknown>) => listeners.get('ab_metric')?.({ payload: { name, props } }),
    async load() {
      await flush();
      frame?.();
      await flush();
      await flush();
    },
  };
}

describe('the analytics wrapper', () => {
  it('follows the sign-in state: a known user is identified, a sign-out resets', async () => {
    const t = setup();
    t.a.start(true);
    await t.load();
    // Signed in, but the user id isn't known yet: no identity either way.
    t.a.followAuth({ authenticated: true, userId: null, email: 'ada@example.com' });
    await t.load();
    expect(t.client.calls.filter((c) => c.op === 'identify' || c.op === 'reset')).toEqual([]);

    t.a.followAuth({ authenticated: true, userId: 'u1', email: 'ada@example.com' });
    await t.load();
    expect(t.client.calls.filter((c) => c.op === 'identify').map((c) => c.args)).toEqual([
      ['u1', { email: 'ada@example.com', app_type: 'desktop' }],
    ]);
    expect(t.client.captured()).toContain('signed_up');

    const before = t.client.calls.length;
    t.a.followAuth({ authenticated: false, userId: null, email: null });
    await t.load();
    const after = t.client.calls.slice(before).map((c) => c.op);
    expect(after).toContain('reset');
    expect(after).not.toContain('identify');
  });

  it('without a project key starts nothing and every flag is off', async () => {
    const t = setup({ projectKey: '', flags: { answers: true } });
    t.a.start(true);
    t.a.capture('feedback_sent');
    await t.load();
    expect(t.loads()).toBe(0);
    expect(t.invoked).toEqual([]);
    expect(t.a.flag('answers')).toBe(false);
  });

  it('queues until the client loads, registers first, keeps only the listed properties', async () => {
    const t = setup({ metrics: [{ name: 'launch', props: { ms: 5 } }] });
    t.a.start(true);
    t.a.capture('hide_tray_toggle', { enabled: true, source: 'tray_menu', title: 'secret' });
    expect(t.client.calls).toEqual([]);
    await t.load();
    const ops = t.client.calls.map((c) => (c.op === 'capture' ? `capture ${c.args[0]}` : c.op));
    expect(ops[0]).toBe('register');
    expect(ops.filter((o) => o === 'register')).toHaveLength(2);
    expect(t.client.calls[0].args[0]).toMatchObject({ app_type: 'desktop', environment: 'prod' });
    expect(ops).toContain('capture launch');
    expect(ops).toContain('optIn');
    const tray = t.client.calls.find((c) => c.args[0] === 'hide_tray_toggle');
    expect(tray?.args[1]).toEqual({ enabled: true, source: 'tray_menu' });
  });

  it('opting out while loading drops queued captures but keeps the registrations', async () => {
    const t = setup();
    t.a.start(true);
    t.a.capture('feedback_sent');
    t.a.setCapturing(false);
    t.a.capture('checklist_done', { step: 'x' });
    await t.load();
    expect(t.client.captured()).toEqual([]);
    expect(t.client.calls.map((c) => c.op)).toEqual(['optOut', 'resetFlagProps', 'register', 'register']);
  });

  it('reports one open per day and version', async () => {
    const t = setup();
    t.a.start(true);
    await t.load();
    await t.a.reportOpen(true);
    await t.a.reportOpen(true);
    expect(t.client.calls.filter((c) => c.args[0] === 'app_opened').map((c) => c.args[1])).toEqual([
      { first_open: true, signed_in: true, app_version: '1.5.5' },
    ]);
    t.state.version = '1.5.6'; // an update the same day
    await t.a.reportOpen(false);
    t.state.day = '2026-03-05';
    await t.a.reportOpen(false);
    expect(t.client.captured().filter((n) => n === 'app_opened')).toHaveLength(3);
    expect(JSON.parse(t.store.get('app_opened')!)).toEqual({ day: '2026-03-05', version: '1.5.6' });
  });

  it('a known installation is not a first open; nothing is reported while opted out', async () => {
    const t = setup();
    t.store.set(clientStorageKey('phc_test'), '{}');
    t.a.start(false);
    await t.load();
    await t.a.reportOpen(true);
    expect(t.client.captured()).toEqual([]);
    t.a.setCapturing(true);
    await t.a.reportOpen(true);
    expect(t.client.calls.find((c) => c.args[0] === 'app_opened')?.args[1]).toMatchObject({ first_open: false });
  });

  it('signs up once per user and forwards the first dictation once', async () => {
    const t = setup();
    t.a.start(true);
    await t.load();
    t.a.reportSignUp('u1');
    t.a.reportSignUp('u1');
    t.a.reportSignUp('u2');
    t.metric('dictation_done', { words: 4 });
    t.metric('dictation_done', { words: 2 });
    t.metric('note_recorded', { source: 'meeting', duration_s: 60, words: 100, live_answers: false, title: 'x' });
    t.metric('note_recorded', { source: 'quick', duration_s: 5 });
    const captured = t.client.captured();
    expect(captured.filter((n) => n === 'signed_up')).toHaveLength(2);
    expect(captured.filter((n) => n === 'first_dictation')).toHaveLength(1);
    const meeting = t.client.calls.filter((c) => c.args[0] === 'meeting_quill');
    expect(meeting.map((c) => c.args[1])).toEqual([{ duration_s: 60, words: 100, live_answers: false }]);
  });

  it('flags work with capturing off; an engine assignment is captured once', async () => {
    const t = setup({ flags: { answers: true, 'stt-engine': 'whisper' } });
    t.a.start(false);
    await t.load();
    expect(t.a.flag('answers')).toBe(true);
    t.a.identify('u1', 'a@b.c');
    await t.load();
    expect(t.client.calls.find((c) => c.op === 'identify')?.args).toEqual(['u1', undefined]);
    expect(t.invoked.filter((i) => i.cmd === 'set_stt_flag').map((i) => i.args)).toEqual([{ flag: 'whisper' }]);
    expect(t.client.captured()).toEqual([]);

    t.a.setCapturing(true);
    t.client.setFlags({ 'stt-engine': 42 });
    await flush();
    t.client.setFlags({ answers: false });
    await flush();
    expect(t.invoked.filter((i) => i.cmd === 'set_stt_flag').map((i) => i.args)).toEqual([
      { flag: 'whisper' },
      { flag: null },
      { flag: null },
    ]);
    // The first answer was taken while opted out (registered, not captured); the same one again is not captured.
    expect(t.client.captured()).toEqual([]);
    t.setAssignment({ engine: 'whisper-turbo', hardware_class: 'gpu' });
    t.client.setFlags({ 'stt-engine': 'whisper' });
    await flush();
    t.client.setFlags({});
    await flush();
    expect(t.client.calls.filter((c) => c.args[0] === 'stt_engine_assigned').map((c) => c.args[1])).toEqual([
      { engine: 'whisper-turbo', hardware_class: 'gpu' },
    ]);
    expect(t.a.flag('answers')).toBe(false);
  });
});
