// The main window's analytics wrapper and the hook views read flags with. The build's project
// key decides whether anything starts. The browser tests' init script may set
// window.__QUILL_ANALYTICS_TEST__ = { flags }: the wrapper then drives a recording client whose
// flags the test changes through window.__quillAnalytics.
import { useEffect, useState } from 'react';

import { app, invoke, listen } from '../shell';
import { Analytics, type AnalyticsClient, type ClientLoader } from './usage';
import { dayKey } from '../todos/rules';

export interface RecordedCall {
  op: string;
  args: unknown[];
}

// A client that records every call and answers flags from a table the test scripts.
export class RecordingClient implements AnalyticsClient {
  calls: RecordedCall[] = [];
  flags: Record<string, unknown>;
  private handlers = new Set<() => void>();
  constructor(flags: Record<string, unknown> = {}) {
    this.flags = { ...flags };
  }
  private note(op: string, ...args: unknown[]) {
    this.calls.push({ op, args });
  }
  register(props: Record<string, unknown>) {
    this.note('register', props);
  }
  capture(name: string, props?: Record<string, unknown>) {
    this.note('capture', name, props);
  }
  identify(id: string, props?: Record<string, unknown>) {
    this.note('identify', id, props);
  }
  reset() {
    this.note('reset');
  }
  optInCapturing() {
    this.note('optIn');
  }
  optOutCapturing() {
    this.note('optOut');
  }
  resetPersonPropertiesForFlags() {
    this.note('resetFlagProps');
  }
  reloadFeatureFlags() {
    this.note('reloadFlags');
    queueMicrotask(() => this.handlers.forEach((h) => h()));
  }
  onFeatureFlags(handler: () => void) {
    this.handlers.add(handler);
    return () => void this.handlers.delete(handler);
  }
  getFeatureFlag(name: string) {
    return this.flags[name];
  }
  // New flags arrive from the service.
  setFlags(flags: Record<string, unknown>) {
    this.flags = { ...this.flags, ...flags };
    this.handlers.forEach((h) => h());
  }
  captured(): string[] {
    return this.calls.filter((c) => c.op === 'capture').map((c) => c.args[0] as string);
  }
}

declare global {
  interface Window {
    __QUILL_ANALYTICS_TEST__?: { flags?: Record<string, unknown> };
    __quillAnalytics?: { client: RecordingClient; setFlags(flags: Record<string, unknown>): void };
  }
}

function build(): Analytics {
  const test = typeof window !== 'undefined' ? window.__QUILL_ANALYTICS_TEST__ : undefined;
  let load: ClientLoader = (key, options) => import('./analyticsClient').then((m) => m.createClient(key, options));
  let projectKey: string = import.meta.env.VITE_QUILL_ANALYTICS_KEY ?? '';
  if (test) {
    const client = new RecordingClient(test.flags);
    window.__quillAnalytics = { client, setFlags: (f) => client.setFlags(f) };
    load = () => Promise.resolve(client);
    projectKey = 'test';
  }
  return new Analytics({
    projectKey,
    endpoint: import.meta.env.VITE_QUILL_ANALYTICS_HOST ?? '',
    load,
    storage: window.localStorage,
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, handler),
    appVersion: () => app.version(),
    today: () => dayKey(new Date()),
    nextFrame: (fn) => requestAnimationFrame(() => fn()),
    platform: 'linux',
    pageAddress: 'https://desktop.larkwell.app/linux',
  });
}

let instance: Analytics | null = null;

export function analytics(): Analytics {
  instance ??= build();
  return instance;
}

// A flag's value, following flag changes.
export function useFlag(name: string): boolean {
  const [on, setOn] = useState(() => analytics().flag(name));
  useEffect(() => {
    const a = analytics();
    setOn(a.flag(name));
    return a.onFlagsChanged(() => setOn(a.flag(name)));
  }, [name]);
  return on;
}
