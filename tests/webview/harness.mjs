// The webview flows' bench: the private desktop of quill_webview_world, WebKitWebDriver, and the
// real `quill` started by the driver under the test switch with a temporary HOME. Every step
// checks that the window it ends in shows content and that no page logged an error to its
// console since the check before (so errors of the start-up and of the time between steps count
// too), and `close()` fails on errors logged after the last step; on a failure the flow keeps a screenshot of the window and of the screen, the
// program's log and the driver's output (where the pages' console goes) in
// <build>/webview-artifacts/<test name>/.
import { spawn } from 'node:child_process';
import {
  appendFileSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { newSession } from './webdriver.mjs';

export const BUNDLE_ID = 'com.larkwell.quill';
const BUILD = process.env.QUILL_BUILD_DIR ?? '';

// The environment of a home for a program a flow starts: HOME, each XDG base folder where it is
// by default, and runtime and temporary folders inside it (`run` and `tmp`, made with the home).
// The XDG folders are named even so: Mesa keeps its shader cache under XDG_CACHE_HOME, and
// without it in the home of the account, whatever HOME says.
export function homeEnv(home) {
  return {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    TMPDIR: join(home, 'tmp'),
  };
}

// The flow's own home, for what its process starts besides a desk's program (the test desktop,
// test windows, terminals): nothing lands in the home of whoever runs the tests, and what a
// failed flow left goes with the folder when the process ends.
{
  const root = mkdtempSync(join(tmpdir(), 'quill-flow-'));
  for (const d of ['run', 'tmp']) mkdirSync(join(root, d), { mode: 0o700 });
  Object.assign(process.env, homeEnv(root));
  process.on('exit', () => rmSync(root, { recursive: true, force: true, maxRetries: 3 }));
}
const TEST_NAME = process.env.QUILL_WEBVIEW_TEST ?? 'webview';
// A program's start through the driver, up to its session: the slowest start of a busy machine is
// a small part of this.
const SESSION_START_MS = 120_000;

// Waits for `check` to give a truthy value (polled); that value. Fails after `timeoutMs` with
// what it waited for, and the last error the check threw.
export async function until(check, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function startChild(command, args, options) {
  const child = spawn(command, args, options);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return { child, exited };
}

// The private desktop; `stop()` ends it. With `models` it also runs the test cloud: the downloads
// host with the generated test models, and the sign-in service.
export async function startWorld({ models = false } = {}) {
  const exe = process.env.QUILL_WEBVIEW_WORLD;
  if (!exe) throw new Error('QUILL_WEBVIEW_WORLD is not set (run the flows through ctest)');
  const childEnv = models ? { ...process.env, QUILL_WEBVIEW_MODELS: '1' } : process.env;
  const { child, exited } = startChild(exe, [], { env: childEnv, stdio: ['pipe', 'pipe', 'inherit'] });
  const env = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk.toString();
      const m = /webview_world: (\{.*\})\n/.exec(text);
      if (m) resolve(JSON.parse(m[1]));
    });
    exited.then((code) => reject(new Error(`the test desktop ended with ${code}`)));
  });
  const control = env.control;
  delete env.control;
  // A request of the control server names its path when it fails, and gives up after 2 minutes.
  const call = async (method, path, body) => {
    let json;
    try {
      const r = await fetch(control + path, {
        method,
        headers: body ? { 'Content-Type': 'application/json' } : {},
        body: body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(120_000),
      });
      json = await r.json();
    } catch (e) {
      throw new Error(`the test desktop's ${path}: ${e.message}`, { cause: e });
    }
    if (!json.ok) throw new Error(`${path}: ${json.error}`);
    return json;
  };
  return {
    env,
    tray: async () => (await call('GET', '/tray')).menu,
    clickTray: (label) => call('POST', '/tray/click', { label }),
    speak: (text, voice) => call('POST', '/speak', voice ? { text, voice } : { text }),
    screenshot: (path) => call('POST', '/screenshot', { path }),
    // Text typed through XTest where the keyboard focus is; the active window's name.
    type: (text) => call('POST', '/type', { text }),
    pointer: (x, y) => call('POST', '/pointer', { x, y }),
    activeWindow: async () => (await call('GET', '/active')).name.trim(),
    // Keys by keysym through XTest: action "tap" (default), "down" or "up".
    keys: (keys, action = 'tap') => call('POST', '/keys', { keys, action }),
    // The dictation key (Ctrl+Shift+Space) held while `text` is spoken, then let go: the words
    // go where the keyboard focus is.
    async dictate(text, voice) {
      await this.keys(['Control_L', 'Shift_L', 'space'], 'down');
      await this.speak(text, voice);
      await this.keys(['Control_L', 'Shift_L', 'space'], 'up');
    },
    // The names of the shown top-level windows; a button of a window pressed by their names.
    windows: async () => (await call('GET', '/windows')).names,
    press: (window, button) => call('POST', '/press', { window, button }),
    // A completed sign-in on the world's cloud: the tokens, as an older version's token file.
    signIn: async (email) => (await call('POST', '/sign-in', { email })).tokens,
    // The host's file `path` of model `id` cut to its first half, under a manifest signed anew.
    truncateModel: (model, path) => call('POST', '/models/truncate', { model, path }),
    // The downloads host's releases (with `models`): the minisign key file that signs them, and
    // a folder scripts/release wrote, offered from then on.
    releaseKey: async () => (await call('GET', '/release-key')).path,
    offerRelease: (folder) => call('POST', '/releases', { folder }),
    // The sound server killed or started again; a compositing manager started or stopped.
    soundServer: (on) => call('POST', '/sound-server', { on }),
    compositor: (on) => call('POST', '/compositor', { on }),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

// Where a failing flow leaves what shows the failure.
export function artifactsDir() {
  const dir = join(BUILD || tmpdir(), 'webview-artifacts', TEST_NAME);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// An earlier run's leftovers would read as this run's failure.
let cleared = false;
function freshArtifactsDir() {
  const dir = artifactsDir();
  if (!cleared) {
    for (const f of readdirSync(dir)) rmSync(join(dir, f), { recursive: true, force: true });
    cleared = true;
  }
  return dir;
}

// The locale folder a language needs: the private one the locales fixture generated, when the
// system has no such locale.
function localeEnv(lang) {
  const dir = process.env.QUILL_WEBVIEW_LOCALES;
  const name = lang.replace(/\.utf-?8$/i, '.UTF-8');
  if (dir && existsSync(join(dir, name))) return { LOCPATH: dir };
  return {};
}

// The meetings page's line about voice.
export const VOICE_NOTICE = "//*[@data-testid='voice-state']";

// The settings of a returning user: past the guide and the meeting set-up, with the cloud off.
export const RETURNING_USER = {
  voiceOnboardingCompleted: true,
  meetingSetupDone: true,
  cloudEnabled: false,
  cloudSheetSeen: true,
};

// WebKit's warning for a file a page preloaded and did not use: the web views keep no memory
// cache, so such a file is fetched again when it is used. It counts as an error.
const PRELOAD_UNUSED = /was preloaded using link preload but not used/;

// The pages each window loaded, from the program's log under the test switch (the shell logs
// every file it serves with the window that asked): [{ label, files: [path, ...] }], in order; a
// page starts with its window's request for "/index.html" (or "/").
export function servedPages(log) {
  const pages = [];
  const last = new Map();
  for (const m of log.matchAll(/shell: served (\S+) to (\S*) \(\d+ bytes\)/g)) {
    const [, path, label] = m;
    if (path === '/' || path === '/index.html' || !last.has(label)) {
      const page = { label, files: [] };
      pages.push(page);
      last.set(label, page);
    }
    last.get(label).files.push(path);
  }
  return pages;
}

// A desktop user: a temporary HOME on the world's desktop, and the driver that starts `quill`
// for them. `program()` starts the program (a WebDriver session); `quit()` ends it from the tray.
export class Desk {
  // A returning user on a world with the test cloud (`startWorld({ models: true })`):
  // RETURNING_USER's settings, signed in, and the engine choice made, so the voice setup starts
  // at once.
  static async returningUser(world) {
    const desk = await Desk.open(world, { settings: RETURNING_USER });
    await desk.signIn();
    desk.engineChosen();
    return desk;
  }

  static async open(world, options = {}) {
    const desk = new Desk();
    desk.world = world;
    desk.home = mkdtempSync(join(tmpdir(), 'quill-webview-'));
    mkdirSync(join(desk.home, 'run'), { recursive: true, mode: 0o700 });
    mkdirSync(join(desk.home, 'tmp'), { mode: 0o700 });
    if (options.settings) desk.writeSettings(options.settings);
    desk.artifacts = freshArtifactsDir();
    desk.driverLog = join(desk.artifacts, 'driver.log');
    writeFileSync(desk.driverLog, '');
    desk.consoleSeen = 0;
    desk.failedSteps = 0;
    try {
      await desk.startDriver();
    } catch (e) {
      desk.driver?.kill('SIGTERM');
      rmSync(desk.home, { recursive: true, force: true });
      throw e;
    }
    return desk;
  }

  // Starts WebKitWebDriver for this user; its output (the pages' consoles) goes to driver.log.
  async startDriver() {
    const port = await freePort();
    const out = openSync(this.driverLog, 'a');
    const env = {
      PATH: process.env.PATH,
      ...homeEnv(this.home),
      TZ: 'UTC',
      NO_COLOR: '1',
      ...this.world.env,
    };
    const driver = process.env.QUILL_WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';
    const { child, exited } = startChild(driver, [`--port=${port}`], {
      env,
      stdio: ['ignore', out, out],
    });
    this.driver = child;
    this.driverExited = exited;
    this.base = `http://127.0.0.1:${port}`;
    await until(async () => (await fetch(`${this.base}/status`)).ok, 'WebKitWebDriver to listen', 20_000);
  }

  dataDir() {
    return join(this.home, '.local', 'share', BUNDLE_ID);
  }
  logFile() {
    return join(this.home, '.local', 'state', BUNDLE_ID, 'larkwell.log');
  }
  log() {
    return existsSync(this.logFile()) ? readFileSync(this.logFile(), 'utf8') : '';
  }
  settings() {
    const file = join(this.dataDir(), 'settings.json');
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
  }
  // Signs `email` in for the next start: the token file an older version kept, which the
  // program moves into the credential store (or uses for that run).
  async signIn(email = 'ada@example.com') {
    const tokens = await this.world.signIn(email);
    mkdirSync(this.dataDir(), { recursive: true, mode: 0o700 });
    writeFileSync(join(this.dataDir(), 'auth_tokens.json'), JSON.stringify(tokens), { mode: 0o600 });
  }

  // A returning user's engine choice (none pinned), so the voice setup doesn't wait for one.
  engineChosen() {
    mkdirSync(this.dataDir(), { recursive: true, mode: 0o700 });
    writeFileSync(join(this.dataDir(), 'stt-flag'), '');
  }

  writeSettings(values) {
    mkdirSync(this.dataDir(), { recursive: true, mode: 0o700 });
    writeFileSync(join(this.dataDir(), 'settings.json'), JSON.stringify(values));
  }

  // Starts `quill` through the driver with LANG `lang` and more environment; its session.
  // `program` starts another program in its place (an installed copy, or a wrapper around it).
  // The default is the program's test form, which obeys the test switch.
  async program({ lang = 'en_US.UTF-8', env = {}, program = join(BUILD, 'testing', 'quill') } = {}) {
    const vars = {
      LANG: lang,
      LANGUAGE: '',
      LC_ALL: '',
      QUILL_TEST_AUTOMATION: '1',
      QUILL_WEB_CONSOLE: '1',
      ...localeEnv(lang),
      ...env,
    };
    const args = Object.entries(vars).map(([k, v]) => `${k}=${v}`);
    args.push(program);
    this.logMark = this.log().length;
    // A driver whose browser ended (a quit, a restart) starts the next program as a new driver:
    // one that had just seen its browser go could leave the next session's start waiting.
    if (this.browserEnded) {
      this.driver.kill('SIGTERM');
      await this.driverExited;
      await this.startDriver();
      this.browserEnded = false;
    }
    try {
      this.session = await newSession(
        this.base,
        { 'webkitgtk:browserOptions': { binary: '/usr/bin/env', args } },
        SESSION_START_MS,
      );
    } catch (e) {
      this.failedSteps += 1;
      await this.keep('the program to start');
      throw new Error(`the driver to start the program and open its session: ${e.message}`, { cause: e });
    }
    this.main = await this.session.handle();
    this.pid = this.programPid();
    return this.session;
  }

  // Every process started for this desk (the driver, the program, its web and network processes,
  // what they start): each has the desk's HOME in its environment.
  processes() {
    const mark = `\0HOME=${this.home}\0`;
    const found = [];
    for (const pid of readdirSync('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      try {
        if (`\0${readFileSync(`/proc/${pid}/environ`, 'latin1')}`.includes(mark)) found.push(Number(pid));
      } catch {
        // ended meanwhile, or not ours
      }
    }
    return found;
  }

  // The program's process: the driver's child.
  programPid() {
    const task = `/proc/${this.driver.pid}/task`;
    for (const t of readdirSync(task)) {
      const children = readFileSync(join(task, t, 'children'), 'utf8').trim();
      if (children) return Number(children.split(/\s+/).pop());
    }
    return null;
  }

  running() {
    if (!this.pid || !existsSync(`/proc/${this.pid}/stat`)) return false;
    const state = readFileSync(`/proc/${this.pid}/stat`, 'utf8').split(') ')[1]?.[0];
    return state !== 'Z' && state !== 'X';
  }

  // The lines the pages wrote to their consoles as errors since the last call (from the
  // driver's start on the first), each with when it was logged: during or after which step, or
  // at start-up.
  // Only whole lines are read, unless `all` (when the driver has ended).
  newConsoleErrors({ all = false } = {}) {
    const text = readFileSync(this.driverLog, 'utf8');
    const end = all ? text.length : text.lastIndexOf('\n') + 1;
    let when = 'start-up';
    for (const m of text.slice(0, this.consoleSeen).matchAll(/^=== step: (.*)$/gm)) when = `step "${m[1]}"`;
    const errors = [];
    for (const line of text.slice(this.consoleSeen, end).split('\n')) {
      const m = /^=== step: (.*)$/.exec(line);
      if (m) when = `step "${m[1]}"`;
      else if (/CONSOLE .*ERROR/.test(line) || PRELOAD_UNUSED.test(line)) errors.push(`${line} (during or after ${when})`);
    }
    this.consoleSeen = Math.max(this.consoleSeen, end);
    return errors;
  }

  // The meetings page's line about voice ("Setting up voice.", why it failed, ...) without its
  // Retry; null when there is none.
  async voiceNotice() {
    return this.session.execute(`const line = document.querySelector('[data-testid="voice-state"]');
      return line ? (line.firstChild?.textContent ?? '').trim() : null;`);
  }

  // A tap of the dictation key shows, on the voice bar, that voice isn't set up and why.
  async barSaysWhy(reason) {
    const s = this.session;
    const keys = ['Control_L', 'Shift_L', 'space'];
    await until(() => this.holdsShortcut('Control+Shift+Space'), 'the dictation shortcut');
    await this.world.keys(keys);
    await this.window('voicebar');
    try {
      await until(async () => {
        await this.world.keys(keys);
        const end = Date.now() + 3_000;
        while (Date.now() < end) {
          // The texts as the page holds them: the driver reads none from the pill's cut-to-fit
          // span.
          const [text, hint] = await s.execute(`return ['voice-bar-text', 'voice-bar-hint'].map(
            (id) => document.querySelector('[data-testid="' + id + '"]')?.textContent.trim() ?? null)`);
          if (text === 'Getting ready') throw new Error('the bar said "Getting ready"');
          if (text === "Voice isn't set up" && hint === reason) return true;
          await new Promise((r) => setTimeout(r, 100));
        }
        return false;
      }, "the bar to say why voice isn't set up", 60_000);
    } finally {
      await s.switchTo(this.main);
    }
  }

  // The window labelled `label` becomes the current one (its handle, once it exists).
  async window(label) {
    const s = this.session;
    return until(async () => {
      for (const h of await s.handles()) {
        await s.switchTo(h);
        const l = await s.execute('return window.__QUILL_INTERNALS__ ? window.__QUILL_INTERNALS__.label : null');
        if (l === label) return h;
      }
      return null;
    }, `the window ${label}`);
  }

  // One step of a flow: runs `fn`, then checks that the current window shows content and that
  // no page logged an error.
  async step(name, fn) {
    appendFileSync(this.driverLog, `\n=== step: ${name}\n`);
    console.log(`step: ${name}`);
    try {
      let failure = null;
      try {
        await fn();
        if (this.session && this.running())
          await until(
            () => this.session.execute('return document.body ? document.body.innerText.trim() : ""'),
            'the window to show content',
            10_000,
          );
      } catch (e) {
        failure = e;
      }
      // The console's errors first: they are most often why a step found nothing.
      const errors = this.newConsoleErrors();
      if (errors.length) throw new Error(`the console has errors:\n${errors.join('\n')}${failure ? `\nand ${failure.message}` : ''}`);
      if (failure) throw failure;
    } catch (e) {
      this.failedSteps += 1;
      await this.keep(name);
      throw new Error(`${name}: ${e.message}`, { cause: e });
    }
  }

  // Saves what shows a failure: screenshots, the program's log, the driver's output (kept there).
  async keep(name) {
    const slug = name.replace(/[^a-z0-9]+/gi, '-').toLowerCase();
    try {
      if (this.session && this.running()) writeFileSync(join(this.artifacts, `${slug}-window.png`), await this.picture());
    } catch {
      // no window to take
    }
    try {
      await this.world.screenshot(join(this.artifacts, `${slug}-screen.png`));
    } catch {
      // no screen to take
    }
    if (existsSync(this.logFile())) copyFileSync(this.logFile(), join(this.artifacts, 'larkwell.log'));
    for (const line of await this.pagesShown()) console.log(line);
    console.log(`kept the screenshots and logs of the failure in ${this.artifacts}`);
  }

  // What each window's page showed, one line each: its label, the test ids of its elements (a
  // small page such as the voice bar draws little text) and its visible text. The current window
  // stays current.
  async pagesShown() {
    const s = this.session;
    if (!s || !this.running()) return [];
    const lines = [];
    try {
      const current = await s.handle();
      for (const h of await s.handles()) {
        await s.switchTo(h);
        const page = await s.execute(`return {
          label: window.__QUILL_INTERNALS__ ? window.__QUILL_INTERNALS__.label : null,
          ids: [...new Set([...document.querySelectorAll('[data-testid]')].map((e) => e.dataset.testid))],
          text: document.body ? document.body.innerText.trim().replace(/\\s+/g, ' ').slice(0, 300) : '' };`);
        lines.push(`window ${page.label}: test ids [${page.ids.join(', ')}]; text "${page.text}"`);
      }
      await s.switchTo(current);
    } catch (e) {
      lines.push(`the pages could not be read: ${e.message}`);
    }
    return lines;
  }

  // The current window's picture, as PNG bytes.
  async picture() {
    // WebKit takes a window's picture at the page's next presentation update after the request,
    // which a page at rest may not have for minutes: a change nobody sees, made just after the
    // request, brings one.
    await this.session.execute(
      "setTimeout(() => { const b = document.body; if (b) b.style.opacity = b.style.opacity === '0.999' ? '' : '0.999'; }, 200);",
    );
    return this.session.screenshot();
  }

  // Whether the page of the current window holds the global shortcut `accelerator`.
  async holdsShortcut(accelerator) {
    return this.session.call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        window.__QUILL_INTERNALS__.invoke('plugin:global-shortcut|is_registered', { shortcut: arguments[0] })
          .then((v) => done(v === true), () => done(false));`,
      args: [accelerator],
    });
  }

  // Lines of the program's log written since it was started last.
  logSinceStart() {
    return this.log().slice(this.logMark ?? 0);
  }

  // Quits from the tray menu and waits for the program to end.
  async quit() {
    await until(async () => {
      const menu = await this.world.tray();
      return menu.some((e) => e.label === 'Quit');
    }, 'the tray menu');
    await this.world.clickTray('Quit');
    await until(() => !this.running(), 'the program to end', 20_000);
    this.browserEnded = true;
    // A clean end removes the marker a crash would leave.
    if (existsSync(join(this.dataDir(), 'running'))) throw new Error('the program ended without its exit work');
    await this.session.delete();
    this.session = null;
  }

  // Ends the program and the driver. Errors the pages logged that no step reported (after the
  // last step, or with no step at all) fail the run here, unless a step failed already (its
  // failure is the one to read).
  async close() {
    try {
      if (this.session) await this.session.delete();
    } finally {
      this.driver.kill('SIGTERM');
      await this.driverExited;
      // The program may outlive its driver for a moment, still holding its global shortcuts on
      // the shared display: the next desk's program would find them taken.
      if (this.running()) process.kill(this.pid, 'SIGTERM');
      try {
        await until(() => !this.running(), 'the program to end', 60_000);
        // Its web and network processes outlive it for a moment, still writing their storage.
        await until(() => this.processes().length === 0, "the desk's processes to end", 60_000);
      } finally {
        rmSync(this.home, { recursive: true, force: true });
      }
    }
    const errors = this.newConsoleErrors({ all: true });
    if (errors.length && this.failedSteps === 0)
      throw new Error(`the console has errors no step saw:\n${errors.join('\n')}`);
  }
}

// The pids of a program's web processes (its children named so).
export function webProcesses(pid) {
  const found = [];
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    for (const child of readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/)) {
      if (!child) continue;
      try {
        if (readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces')) found.push(Number(child));
      } catch {
        // ended meanwhile
      }
    }
  }
  return found;
}

// Clicks the first element of `selector` (XPath, or "css:...") that takes a click, once there is
// one (WebDriver's click checks that the element is shown and not covered).
export async function click(session, selector, what = selector, timeoutMs = 30_000) {
  await until(async () => {
    let refused = null;
    for (const el of await session.findAll(selector)) {
      try {
        await el.click();
        return true;
      } catch (e) {
        refused = e;
      }
    }
    if (refused) throw refused;
    return false;
  }, what, timeoutMs);
}

// The first displayed element of `selector`, once there is one.
export async function visible(session, selector, what = selector, timeoutMs = 30_000) {
  return until(async () => {
    for (const el of await session.findAll(selector)) if (await el.displayed()) return el;
    return null;
  }, what, timeoutMs);
}

// Ends the meeting of the live view and waits until it is in the list, kept: a meeting under 20 s
// of few words is offered for deletion, and Undo keeps it (5 s to answer); on a slow machine the
// recording runs past that and is kept as it is. The tray goes back to idle once its fate is
// settled.
export async function endMeetingKept(world, s) {
  const live = "//*[@data-testid='live-view']";
  await click(s, button('End', live));
  await until(async () => (await s.findAll(live)).length === 0, 'the live view to close', 30_000);
  const undo =
    "//*[contains(normalize-space(), 'Recording too short, not saved')]/ancestor-or-self::*[.//button][1]//button[normalize-space()='Undo']";
  await until(async () => {
    for (const el of await s.findAll(undo)) {
      await el.click().catch(() => {});
      return false;
    }
    const idle = (await world.tray()).some((e) => e.label === 'Start meeting notes');
    return idle && (await s.findAll('//*[@data-meeting]')).length > 0;
  }, 'the meeting in the list', 30_000);
}

// Opens the meeting of the list (its title is the day and time it started, "17 Dec, 10:26") on
// its Transcript tab, and waits for its lines.
export async function openMeetingTranscript(s) {
  await click(s, "//*[@data-meeting]//button[contains(normalize-space(), ':')]", 'the meeting in the list');
  const note = "//*[@data-testid='note-view']";
  await visible(s, note);
  await click(s, `${note}//*[normalize-space()='Transcript'][self::button or @role='tab']`, 'the Transcript tab');
  await until(async () => (await s.findAll(`${note}//*[@data-turn]`)).length > 0, 'its transcript');
}

// XPath of a button by its visible text or accessible name.
export function button(name, within = '') {
  const q = JSON.stringify(name);
  return `${within}//button[normalize-space()=${q} or @aria-label=${q}]`;
}

// XPath of an element whose own text is `text`.
export function text(t, within = '') {
  return `${within}//*[normalize-space(text())=${JSON.stringify(t)}]`;
}
