// The browser tests' bench: starts tests/support/ui_host over a temporary HOME and opens one
// headless Chromium page per window label, each speaking HTTP to the host as its window.
import { type ChildProcess, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { type Browser, type BrowserContext, type Page, chromium } from 'playwright-core';
import { type RunnerTestCase, afterAll, beforeAll, beforeEach, expect } from 'vitest';

export const BUNDLE_ID = 'com.larkwell.quill';
// The page clock of every flow: a fixed moment in a fixed time zone.
export const FIXED_TIME = new Date('2026-03-02T09:00:00Z');
// The longest a single step waits (a page state, a call to the host, the host's start): long
// enough for real work on two busy cores (a recorder loading its models), and well inside a
// test's own time-out (vitest.e2e.config.ts), so a flow that fails names the step it waited for.
const STEP_MS = 45_000;

// The flow file's own home and temporary folder, for everything its process starts: Chromium
// (its profile, crash reports, sound and settings clients) and the hosts, whose homes are made in
// it. Nothing lands in the home of whoever runs the tests, and what a failed flow left goes with
// the folder after the file's last hook (Vitest runs the later hooks, such as the browser's
// close, first); Vitest ends its worker without the process's exit event.
const ROOT = mkdtempSync(join(tmpdir(), 'quill-ui-flows-'));
{
  const home = join(ROOT, 'home');
  const own = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: join(ROOT, 'run'),
    TMPDIR: join(ROOT, 'tmp'),
  };
  for (const d of [home, own.XDG_RUNTIME_DIR, own.TMPDIR]) mkdirSync(d, { mode: 0o700 });
  Object.assign(process.env, own);
  afterAll(() => rmSync(ROOT, { recursive: true, force: true, maxRetries: 3 }));
}

export interface Host {
  base: string;
  home: string;
  // The host's process.
  pid: number;
  get<T = unknown>(path: string): Promise<T>;
  post<T = unknown>(path: string, body: unknown): Promise<T>;
  // A canned answer for a command the core doesn't have yet.
  answer(command: string, ok: boolean | null, value?: unknown, hold?: boolean): Promise<void>;
  calls(name?: string): Promise<{ name: string; window: string; args: Record<string, unknown> }[]>;
  // Emits once the receiving page (`target`, else "main") listens to the event.
  emit(event: string, payload?: unknown, target?: string): Promise<void>;
  listens(label: string, event: string): Promise<boolean>;
  // Keeps the events pages emit to the core under these names; heard() lists them.
  watch(...events: string[]): Promise<void>;
  heard(): Promise<{ source: string; event: string; payload: unknown }[]>;
  // One command call as the main window, answered by the real table: [ok, value].
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<[boolean, T]>;
  // The events delivered to a window's page so far, by name.
  received(label: string): Promise<string[]>;
  // A capture host only: moves the recorder's clock on; runs pactl on the host's sound server;
  // stores a transcript line in a note as the recorder does and sends it to the pages.
  clock(ms: number): Promise<void>;
  pulse(...args: string[]): Promise<void>;
  segment(line: Line): Promise<number>;
  // A capture host only: a finished meeting in the notes store, as the recorder leaves one.
  note(note: { title: string; started_at: number; duration_ms: number; lines: Omit<Line, 'note_id'>[]; notes?: Record<string, unknown> }): Promise<number>;
  // A capture host only: `count` meetings of 20 lines each, notes on every tenth, titled
  // "{word} {word} sync #{n}" with n from 0 (the oldest) and the newest at `newest`.
  meetings(count: number, newest: number): Promise<void>;
  // A cloud host only: what the fake cloud received, and its share pages by id.
  cloudRequests(): Promise<{ method: string; path: string; body: string }[]>;
  cloudShares(): Promise<Record<string, { draft: Record<string, unknown>; views: unknown }>>;
  // A knowledge host only: holds every embedding back (imported documents stay "indexing") or
  // lets them go; a dictation in the history.
  holdIndexing(held: boolean): Promise<void>;
  dictation(text: string, at: number): Promise<number>;
  // Ends the host; its exit status (null when a signal ended it).
  stop(): Promise<number | null>;
}

type Line = { note_id: number; stream: string; start_ms: number; end_ms: number; text: string };

// `capture`: the host runs the real meeting recorder on a private sound server (QUILL_UI_CAPTURE).
// `cloud`: a user is signed in against the host's fake cloud, which answers the AI and share
// commands (QUILL_UI_CLOUD); the answers and shares need `capture` too, for the notes store.
// `account`: the fake cloud answers feedback, account deletion and updates, and the updater
// installs into a folder of the temporary home (QUILL_UI_ACCOUNT; see account_mode.cpp).
// `kb`: the real knowledge base, search and history on the generated test embedding model
// (QUILL_UI_KB), with a meeting store of its own unless `capture` brings one.
// The process locale the host runs under, and so the tag the core's `system_locale` answers:
// British English (as the pages' browser contexts) unless a test gives its own names. The
// caller's own locale variables never reach the host.
export type LocaleEnv = Partial<Record<'LC_ALL' | 'LC_MESSAGES' | 'LANG' | 'LANGUAGE', string>>;

function hostEnv(locale: LocaleEnv | undefined): NodeJS.ProcessEnv {
  const env = { ...process.env };
  for (const name of ['LC_ALL', 'LC_MESSAGES', 'LANG', 'LANGUAGE']) delete env[name];
  return { ...env, ...(locale ?? { LANG: 'en_GB.UTF-8' }) };
}

export async function startHost(
  options: { settings?: Record<string, unknown>; capture?: boolean; cloud?: boolean; account?: boolean; kb?: boolean; locale?: LocaleEnv } = {},
): Promise<Host> {
  const exe = process.env.QUILL_UI_HOST;
  if (!exe) throw new Error('QUILL_UI_HOST is not set (run the flows through ctest)');
  const home = mkdtempSync(join(tmpdir(), 'quill-ui-'));
  const dirs = {
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'run'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  if (options.settings) {
    mkdirSync(join(dirs.XDG_DATA_HOME, BUNDLE_ID), { recursive: true });
    writeFileSync(join(dirs.XDG_DATA_HOME, BUNDLE_ID, 'settings.json'), JSON.stringify(options.settings));
  }
  const child: ChildProcess = spawn(exe, [], {
    env: { ...hostEnv(options.locale), HOME: home, ...dirs, TZ: 'UTC', NO_COLOR: '1', ...(options.capture ? { QUILL_UI_CAPTURE: '1' } : {}), ...(options.cloud ? { QUILL_UI_CLOUD: '1' } : {}), ...(options.account ? { QUILL_UI_ACCOUNT: '1' } : {}), ...(options.kb ? { QUILL_UI_KB: '1' } : {}) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const base = await new Promise<string>((resolve, reject) => {
    let text = '';
    const late = setTimeout(() => reject(new Error(`ui_host printed no address within ${STEP_MS / 1000} s`)), STEP_MS);
    child.stdout!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      const m = /ui_host: (http:\/\/127\.0\.0\.1:\d+)/.exec(text);
      if (m) {
        clearTimeout(late);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(late);
      reject(new Error(`ui_host ended with ${code}`));
    });
    // A host that could not be started at all (its program missing, say) says so at once.
    child.on('error', (e) => {
      clearTimeout(late);
      reject(new Error(`ui_host did not start: ${e.message}`));
    });
  });
  // Every call to the host is bounded, so a flow whose host stops answering says which call it
  // was waiting for instead of running into the test's own time-out.
  const request = async <T>(path: string, init?: RequestInit): Promise<T> => {
    const what = `${init?.method ?? 'GET'} ${path}`;
    let r: Response;
    try {
      r = await fetch(base + path, { ...init, signal: AbortSignal.timeout(STEP_MS) });
    } catch (e) {
      throw new Error(`the host did not answer ${what}: ${String(e)}`);
    }
    const type = r.headers.get('content-type') ?? '';
    return (type.includes('json') ? await r.json() : await r.text()) as T;
  };
  const post = <T>(path: string, body: unknown) =>
    request<T>(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const listens = async (label: string, event: string) => {
    const q = `label=${encodeURIComponent(label)}&event=${encodeURIComponent(event)}`;
    return (await request<{ listens: boolean }>(`/__test/listens?${q}`)).listens;
  };
  return {
    base,
    home,
    pid: child.pid!,
    get: (path) => request(path),
    post,
    async answer(command, ok, value, hold) {
      await post('/__test/answer', { command, ok, value, hold: hold ?? false });
    },
    async calls(name) {
      const all = await request<{ name: string; window: string; args: Record<string, unknown> }[]>('/__test/calls');
      return name ? all.filter((c) => c.name === name) : all;
    },
    listens,
    async emit(event, payload, target) {
      const label = target ?? 'main';
      await until(() => listens(label, event), `${label} to listen to ${event}`);
      await post('/__test/emit', { event, payload: payload ?? null, target });
    },
    async watch(...events) {
      for (const event of events) await post('/__test/watch', { event });
    },
    heard: () => request('/__test/heard'),
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<[boolean, T]> {
      const r = await request<{ ok: boolean; value: T }>(`/ipc/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quill-Window': 'main' },
        body: JSON.stringify(args ?? {}),
      });
      return [r.ok, r.value];
    },
    async received(label) {
      const all = await request<{ event: string }[]>(`/__test/received?label=${encodeURIComponent(label)}`);
      return all.map((e) => e.event);
    },
    async clock(ms) {
      await post('/__test/clock', { ms });
    },
    async pulse(...args) {
      const r = await post<{ ok: boolean; out: string }>('/__test/pulse', { args });
      if (!r.ok) throw new Error(`pactl ${args.join(' ')}: ${r.out}`);
    },
    async segment(line) {
      const r = await post<{ ok: boolean; id?: number; error?: string }>('/__test/segment', line);
      if (!r.ok || typeof r.id !== 'number') throw new Error(`segment not stored: ${r.error}`);
      return r.id;
    },
    async note(note) {
      const r = await post<{ ok: boolean; id?: number; error?: string }>('/__test/note', note);
      if (!r.ok || typeof r.id !== 'number') throw new Error(`note not stored: ${r.error}`);
      return r.id;
    },
    async meetings(count, newest) {
      const r = await post<{ ok: boolean; error?: string }>('/__test/meetings', { count, newest });
      if (!r.ok) throw new Error(`meetings not stored: ${r.error}`);
    },
    cloudRequests: () => request('/__test/cloud/requests'),
    cloudShares: () => request('/__test/cloud/shares'),
    async holdIndexing(held) {
      await post('/__test/kb/hold', { hold: held });
    },
    async dictation(text, at) {
      const r = await post<{ ok: boolean; id?: number; error?: string }>('/__test/dictation', { text, at });
      if (!r.ok || typeof r.id !== 'number') throw new Error(`dictation not stored: ${r.error}`);
      return r.id;
    },
    async stop() {
      // A host that ended on its own (it failed) leaves its home too.
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise<void>((r) => child.on('exit', () => r()));
        child.stdin!.end();
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}

// Headless Chromium for one test file, opened before its tests and closed after them: call it at
// the top of the file; the function it returns gives the browser in hooks and tests.
export function useBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await openBrowser();
  });
  beforeEach((context) => {
    runningTest = context.task;
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error('the browser is not open yet');
    return browser;
  };
}

export async function openBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.QUILL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // Nothing reaches the network: the closed network refuses every background connection.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export interface WindowPage {
  page: Page;
  context: BrowserContext;
  label: string;
  // Script files this window fetched, by file name.
  scripts: string[];
  consoleErrors: string[];
}

export async function openWindow(
  browser: Browser,
  host: Host,
  label: string,
  size = label === 'main' ? { width: 960, height: 800 } : { width: 460, height: 52 },
  // `init`: more of the init script (the analytics test client, say); `clock`: the page's timers
  // run only when the test moves the page clock; `build`: the build of the window the page is
  // for (the window's build now when not given; see follow()); `beforeLoad`: runs on the page
  // before it loads (routes, say).
  extra: { init?: string; clock?: boolean; build?: number; beforeLoad?: (page: Page) => Promise<void> } = {},
): Promise<WindowPage> {
  const build = extra.build ?? (await windowBuilds(host))[label];
  const ipc = JSON.stringify(build === undefined ? { label } : { label, build });
  const context = await browser.newContext({ viewport: size, timezoneId: 'UTC', locale: 'en-GB' });
  context.setDefaultTimeout(STEP_MS);
  await context.addInitScript(`window.__QUILL_HTTP_IPC__ = ${ipc};${ASKED_INIT}${extra.init ?? ''}`);
  const page = await context.newPage();
  await extra.beforeLoad?.(page);
  if (extra.clock) {
    await page.clock.install({ time: new Date(FIXED_TIME.getTime() - 1_000) });
    await page.clock.pauseAt(FIXED_TIME);
  }
  else await page.clock.setFixedTime(FIXED_TIME);
  const w: WindowPage = { page, context, label, scripts: [], consoleErrors: [] };
  // A test closes its pages in its own after-each hook, once it has failed or passed: a failed
  // one says first what each of its windows showed.
  const close = context.close.bind(context);
  context.close = async (options) => {
    await reportFailure(w);
    return close(options);
  };
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.endsWith('.js')) w.scripts.push(url.pathname.split('/').pop()!);
  });
  page.on('console', (m) => {
    if (m.type() === 'error') w.consoleErrors.push(m.text());
  });
  page.on('pageerror', (e) => w.consoleErrors.push(String(e)));
  await page.goto(`${host.base}/`);
  return w;
}

// Counts in the page every command it sends, as it sends it (the page's own count, not the
// host's, which sees a call only once it has come over the connection): a test that checks a
// page did not ask for something reads the count right after the page handled what it tested.
// Also counts the answers the page has read, as it reads them: what the page does with an answer
// up to its next wait (another command sent, say) has been done by the time a test reads it.
const ASKED_INIT = `(() => {
  const asked = (window.__QUILL_ASKED__ = {});
  const answered = (window.__QUILL_ANSWERED__ = {});
  const send = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const m = /\\/ipc\\/([^?]+)/.exec(String(input instanceof Request ? input.url : input));
    if (!m) return send(input, init);
    const name = decodeURIComponent(m[1]);
    asked[name] = (asked[name] ?? 0) + 1;
    const read = () => (answered[name] = (answered[name] ?? 0) + 1);
    return send(input, init).then(
      (r) => {
        const json = r.json.bind(r);
        r.json = () => json().finally(read);
        return r;
      },
      (e) => {
        read();
        throw e;
      },
    );
  };
})();`;

// How often a window's page has sent `command` so far.
export function asked(w: WindowPage, command: string): Promise<number> {
  return w.page.evaluate((name) => (window as unknown as { __QUILL_ASKED__: Record<string, number> }).__QUILL_ASKED__[name] ?? 0, command);
}

// How many of the page's calls of `command` it has not had and read the answer to yet.
export function unanswered(w: WindowPage, command: string): Promise<number> {
  return w.page.evaluate((name) => {
    const counts = window as unknown as { __QUILL_ASKED__: Record<string, number>; __QUILL_ANSWERED__: Record<string, number> };
    return (counts.__QUILL_ASKED__[name] ?? 0) - (counts.__QUILL_ANSWERED__[name] ?? 0);
  }, command);
}

// The build of each window the host has now, by label: a window destroyed and built again is a
// new build.
async function windowBuilds(host: Host): Promise<Record<string, number>> {
  const windows = await host.get<Record<string, { build: number }>>('/__test/windows');
  return Object.fromEntries(Object.entries(windows).map(([label, w]) => [label, w.build]));
}

// An overlay's page as the program has it: it loads when the core builds the window, goes when
// the core destroys the window (it can't call or hear anything after that), and a window built
// again gets a page of its own, which starts afresh, listens and reports ready again.
export interface Follower {
  label: string;
  // The page of the window as it is built now, once it is open.
  page(): Promise<WindowPage>;
  // Whether the window is gone and its page with it.
  gone(): Promise<boolean>;
  // Every page opened so far, oldest first.
  pages: WindowPage[];
  // Stops following and closes the page.
  close(): Promise<void>;
}

export function follow(
  browser: Browser,
  host: Host,
  label: string,
  size?: { width: number; height: number },
  extra: Parameters<typeof openWindow>[4] = {},
): Follower {
  const pages: WindowPage[] = [];
  let shown: { build: number; w: WindowPage } | null = null;
  let stopped = false;
  // Each look opens or closes the page to match the window's build.
  const look = async (): Promise<number> => {
    const build = (await windowBuilds(host))[label] ?? 0;
    if (shown && shown.build !== build) {
      await shown.w.context.close();
      shown = null;
    }
    if (!shown && build && !stopped) {
      const w = await openWindow(browser, host, label, size, { ...extra, build });
      pages.push(w);
      shown = { build, w };
    }
    return build;
  };
  let looking = Promise.resolve(0);
  const next = () => (looking = looking.then(look, look));
  const loop = (async () => {
    while (!stopped) {
      await next().catch(() => {});
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  return {
    label,
    pages,
    page: async () => (await until(async () => ((await next()) && shown ? shown.w : null), `the page of ${label}`))!,
    gone: async () => (await next()) === 0 && shown === null,
    async close() {
      stopped = true;
      await loop;
      await shown?.w.context.close();
      shown = null;
    },
  };
}

function artifactsDir(): string {
  const dir = process.env.QUILL_UI_ARTIFACTS ?? join(tmpdir(), 'quill-ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Two animation frames: what a scroll or a change brought has been drawn.
export async function frames(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Scrolls the page's list down a screen and a half at a time until `done` or `steps` scrolls,
// and has `look` see each place once it is drawn.
export async function scrollDown(page: Page, look: () => Promise<void>, done: () => Promise<boolean>, steps = 400): Promise<void> {
  const scroller = page.locator('main');
  for (let i = 0; i < steps && !(await done()); i++) {
    await scroller.evaluate((el) => el.scrollBy(0, 1_200));
    await frames(page);
    await look();
  }
}

// A list of `count` rows walked to its end was read a page (of up to 100) at a time after the
// first, each page from a cursor of its own.
export async function expectReadByCursors(host: Host, command: string, count: number): Promise<void> {
  const cursors = (await host.calls(command)).filter((c) => typeof c.args.cursor === 'string');
  expect(cursors.length).toBeGreaterThanOrEqual(Math.ceil(count / 100) - 1);
  expect(new Set(cursors.map((c) => c.args.cursor)).size).toBe(cursors.length);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

// The test running now (set before each test), so a page closed after a failure can tell.
let runningTest: RunnerTestCase | undefined;
const reported = new WeakSet<WindowPage>();

// What a window showed when its test failed: the step that failed names what it waited for
// (Playwright's call log, or until()'s `what`); this says what was on the page instead. Printed
// on the test's standard error, with a screenshot beside the flows' others.
export async function reportFailure(w: WindowPage): Promise<void> {
  const test = runningTest;
  if (!test || test.result?.state !== 'fail' || reported.has(w) || w.page.isClosed()) return;
  reported.add(w);
  // A page that stopped answering must not hold the report up.
  const bounded = <T>(p: Promise<T>, fallback: T) =>
    Promise.race([p, new Promise<T>((r) => setTimeout(() => r(fallback), 10_000))]).catch(() => fallback);
  const text = await bounded(
    w.page.evaluate(() => document.body?.innerText ?? '(no body)'),
    '(the page did not answer)',
  );
  const name = `failed-${test.name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 80)}-${w.label}.png`;
  const shot = await bounded(
    w.page.screenshot({ path: join(artifactsDir(), name), timeout: 10_000 }).then(() => join(artifactsDir(), name)),
    '(none taken)',
  );
  const lines = [
    `"${test.name}" failed; the ${w.label} window showed:`,
    // The top of a long page is what tells; the screenshot has the rest.
    ...text.trim().split('\n').slice(0, 80).map((l) => `  | ${l.slice(0, 200)}`),
    `  screenshot: ${shot}`,
    ...(w.consoleErrors.length ? ['  console errors:', ...w.consoleErrors.map((e) => `  ! ${e}`)] : []),
  ];
  console.error(lines.join('\n'));
}

// Polls `fn` until it gives a truthy value (host state changes between the page and the core),
// for as long as any other step waits.
export async function until<T>(fn: () => Promise<T>, what: string, timeoutMs = STEP_MS): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
