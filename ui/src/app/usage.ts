// Product analytics: the only part of the system that talks to the analytics service. It sends
// the usage events named below and the product metrics the core forwards, and reads the remote
// flags. The client library is loaded on demand and only when the build has a project key;
// without one nothing starts and every flag is off. Nothing here ever disturbs the interface:
// every failure is swallowed.
//
// What is sent: the events and properties listed in EVENTS, never text the user wrote or said,
// titles, names or files.

export interface AnalyticsClient {
  register(props: Record<string, unknown>): void;
  capture(name: string, props?: Record<string, unknown>): void;
  identify(id: string, props?: Record<string, unknown>): void;
  reset(): void;
  optInCapturing(): void;
  optOutCapturing(): void;
  resetPersonPropertiesForFlags(): void;
  reloadFeatureFlags(): void;
  // Called whenever flags arrive; returns the function that stops it.
  onFeatureFlags(handler: () => void): () => void;
  getFeatureFlag(name: string): unknown;
}

export interface ClientOptions {
  apiHost: string;
  autocapture: false;
  capturePageview: false;
  capturePageleave: false;
  personProfiles: 'identified_only';
  persistence: 'localStorage';
  disableSessionRecording: true;
  advancedDisableFeatureFlagsOnFirstLoad: true;
}

export type ClientLoader = (key: string, options: ClientOptions) => Promise<AnalyticsClient>;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface AnalyticsDeps {
  projectKey: string;
  endpoint: string;
  load: ClientLoader;
  storage: KeyValueStore;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (e: { payload: unknown }) => void) => Promise<() => Promise<void>>;
  appVersion: () => Promise<string>;
  today: () => string; // the local day, "YYYY-MM-DD"
  nextFrame: (fn: () => void) => void;
  platform: string;
  pageAddress: string;
}

// The events the interface records itself, with the properties each may carry.
export const EVENTS: Record<string, string[]> = {
  app_opened: ['first_open', 'signed_in', 'app_version'],
  first_dictation: [],
  meeting_quill: ['duration_s', 'words', 'live_answers'],
  signed_up: [],
  stt_engine_assigned: ['engine', 'hardware_class'],
  heard_about_us: ['source'],
  checklist_done: ['step'],
  hide_tray_toggle: ['enabled', 'source'],
  polish_selection_try_it: ['surface'],
  polish_selection_used: ['first'],
  feedback_sent: [],
};

const OPTIONS = (apiHost: string): ClientOptions => ({
  apiHost,
  autocapture: false,
  capturePageview: false,
  capturePageleave: false,
  personProfiles: 'identified_only',
  persistence: 'localStorage',
  disableSessionRecording: true,
  advancedDisableFeatureFlagsOnFirstLoad: true,
});

// The client's own storage entry for a project key: its presence tells a known installation.
export function clientStorageKey(projectKey: string): string {
  return `ph_${projectKey}_posthog`;
}

interface Queued {
  captures: boolean;
  run: (c: AnalyticsClient) => void;
}

export class Analytics {
  private started = false;
  private capturing = false;
  private client: AnalyticsClient | null = null;
  private queue: Queued[] = [];
  private flagListeners = new Set<() => void>();
  private lastAssignment: string | null = null;
  private seenBefore = false;
  private reporting = false;
  private identified = false;

  constructor(private readonly deps: AnalyticsDeps) {}

  get hasKey(): boolean {
    return this.deps.projectKey !== '';
  }

  start(capturing: boolean): void {
    if (this.started || !this.hasKey) return;
    this.started = true;
    this.seenBefore = this.read(clientStorageKey(this.deps.projectKey)) !== null;
    this.capturing = capturing;
    this.enqueue(false, (c) =>
      c.register({
        app_type: 'desktop',
        platform: this.deps.platform,
        environment: 'prod',
        $current_url: this.deps.pageAddress,
      }),
    );
    this.deps.appVersion().then(
      (version) => this.enqueue(false, (c) => c.register({ app_version: version })),
      () => {},
    );
    void this.deps
      .listen('ab_metric', (e) => {
        const p = (e.payload ?? {}) as { name?: unknown; props?: unknown };
        if (typeof p.name === 'string') this.forward(p.name, (p.props ?? {}) as Record<string, unknown>);
      })
      .catch(() => {});
    this.deps.invoke('take_launch_metrics').then(
      (list) => {
        if (!Array.isArray(list)) return;
        for (const m of list as { name?: unknown; props?: unknown }[])
          if (m && typeof m.name === 'string') this.forward(m.name, (m.props ?? {}) as Record<string, unknown>);
      },
      () => {},
    );
    if (!capturing) this.enqueue(false, (c) => this.optOut(c));
    this.deps.nextFrame(() => {
      this.deps.load(this.deps.projectKey, OPTIONS(this.deps.endpoint)).then(
        (client) => {
          this.client = client;
          this.deps.invoke('log_startup', { step: 'analytics loaded', ms: Math.round(performance.now()) }).catch(() => {});
          const queued = this.queue;
          this.queue = [];
          for (const q of queued) this.safely(() => q.run(client));
          if (this.capturing) this.safely(() => client.optInCapturing());
          // Views follow flags from the first answer on.
          this.safely(() => void client.onFeatureFlags(() => this.notifyFlags()));
          this.notifyFlags();
        },
        () => {},
      );
    });
  }

  setCapturing(on: boolean): void {
    this.capturing = on;
    if (!this.started) return;
    if (on) {
      if (this.client) this.safely(() => this.client!.optInCapturing());
      return;
    }
    this.queue = this.queue.filter((q) => !q.captures);
    if (this.client) this.safely(() => this.optOut(this.client!));
    else this.queue.unshift({ captures: false, run: (c) => this.optOut(c) });
  }

  capture(name: string, props?: Record<string, unknown>): void {
    if (!this.started || !this.capturing) return;
    const allowed = EVENTS[name];
    const kept: Record<string, unknown> = {};
    if (allowed && props) for (const k of allowed) if (k in props) kept[k] = props[k];
    const forwarded = allowed ? kept : (props ?? {});
    this.enqueue(true, (c) => c.capture(name, Object.keys(forwarded).length ? forwarded : undefined));
  }

  async reportOpen(signedIn: boolean): Promise<void> {
    if (!this.started || !this.capturing || this.reporting) return;
    this.reporting = true;
    try {
      const version = await this.deps.appVersion();
      const day = this.deps.today();
      const raw = this.read('app_opened');
      let stored: { day?: unknown; version?: unknown } | null = null;
      try {
        stored = raw ? (JSON.parse(raw) as { day?: unknown; version?: unknown }) : null;
      } catch {
        stored = null;
      }
      if (stored && stored.day === day && stored.version === version) return;
      this.capture('app_opened', {
        first_open: raw === null && !this.seenBefore,
        signed_in: signedIn,
        app_version: version,
      });
      this.write('app_opened', JSON.stringify({ day, version }));
    } catch {
      // analytics never disturbs the interface
    } finally {
      this.reporting = false;
    }
  }

  identify(userId: string, email: string | null): void {
    if (!this.started) return;
    const capturing = this.capturing;
    const first = !this.identified;
    this.identified = true;
    this.enqueue(false, (c) => {
      if (capturing) c.identify(userId, { email, app_type: 'desktop' });
      else c.identify(userId);
      if (first) c.onFeatureFlags(() => this.onFlags());
      c.reloadFeatureFlags();
    });
  }

  reportSignUp(userId: string): void {
    if (!this.started || !this.capturing) return;
    const key = `signed_up_${userId}`;
    if (this.read(key) !== null) return;
    this.write(key, '1');
    this.capture('signed_up');
  }

  // The window's sign-in state: a known user is identified (and a first sign-up reported); a
  // sign-out drops the identity. Signed in without a user id yet: nothing.
  followAuth(auth: { authenticated: boolean; userId: string | null; email: string | null }): void {
    if (auth.authenticated && auth.userId) {
      this.identify(auth.userId, auth.email);
      this.reportSignUp(auth.userId);
    } else if (!auth.authenticated) this.reset();
  }

  reset(): void {
    this.lastAssignment = null;
    if (this.started) this.enqueue(false, (c) => c.reset());
  }

  flag(name: string): boolean {
    if (!this.client) return false;
    try {
      const v = this.client.getFeatureFlag(name);
      return v === true || (typeof v === 'string' && v !== '' && v !== 'false' && v !== 'control');
    } catch {
      return false;
    }
  }

  onFlagsChanged(listener: () => void): () => void {
    this.flagListeners.add(listener);
    return () => this.flagListeners.delete(listener);
  }

  // A core metric: captured under its name, plus the events some of them stand for.
  forward(name: string, props: Record<string, unknown>): void {
    this.capture(name, props);
    if (!this.started || !this.capturing) return;
    if (name === 'dictation_done' && this.read('first_dictation') === null) {
      this.write('first_dictation', '1');
      this.capture('first_dictation');
    }
    if (name === 'note_recorded' && props.source === 'meeting')
      this.capture('meeting_quill', {
        duration_s: props.duration_s,
        words: props.words,
        live_answers: props.live_answers,
      });
  }

  private onFlags(): void {
    this.notifyFlags();
    const client = this.client;
    if (!client) return;
    let value: unknown;
    try {
      value = client.getFeatureFlag('stt-engine');
    } catch {
      value = undefined;
    }
    const flag = typeof value === 'string' ? value : null;
    this.deps.invoke('set_stt_flag', { flag }).then(
      (assignment) => {
        if (!assignment || typeof assignment !== 'object') return;
        const text = JSON.stringify(assignment);
        if (text === this.lastAssignment) return;
        this.lastAssignment = text;
        const props = assignment as Record<string, unknown>;
        this.enqueue(false, (c) => c.register(props));
        this.capture('stt_engine_assigned', props);
      },
      () => {},
    );
  }

  private notifyFlags(): void {
    for (const l of [...this.flagListeners]) this.safely(l);
  }

  private optOut(c: AnalyticsClient): void {
    c.optOutCapturing();
    c.resetPersonPropertiesForFlags();
  }

  private enqueue(captures: boolean, run: (c: AnalyticsClient) => void): void {
    if (this.client) this.safely(() => run(this.client!));
    else this.queue.push({ captures, run });
  }

  private safely(fn: () => void): void {
    try {
      fn();
    } catch {
      // analytics never disturbs the interface
    }
  }

  private read(key: string): string | null {
    try {
      return this.deps.storage.getItem(key);
    } catch {
      return null;
    }
  }

  private write(key: string, value: string): void {
    try {
      this.deps.storage.setItem(key, value);
    } catch {
      // ignored
    }
  }
}
