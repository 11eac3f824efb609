// The steps users wait for in the real program's web view, at the script tiers it ships and at
// WebKit's own (QUILL_SCRIPT_TIERS=webkit, which the web-process module obeys): the Transcript
// tab of a 3,000-line meeting, 13 keys typed into the transcript's search until the filtered
// lines show, the search box (where questions are asked) and the live view of a meeting that
// starts recording. Each launch is a new user with that meeting in the store, on the webview
// flows' private desktop through WebKitWebDriver (tests/webview/harness.mjs); the two settings
// take turns, round by round (ABBA), so that a machine that slows down weighs on both.
//
// Each step is timed inside the page: from the first press the driver delivers (mousedown or
// keydown, seen before the page's own handlers) until the page's DOM shows the result, laid out
// (a forced layout before the time is read). Each launch also gives the web processes' resident
// memory at rest on the first page, before any step.
//
//   QUILL_BUILD_DIR=<build> node bench/webview_steps.bench.mjs <results.json>
//   BENCH_WEBVIEW_ROUNDS=5   rounds (one launch of each setting a round)
//
// The results are Google Benchmark's JSON, which scripts/bench-report reads: per step the
// shipped setting's median over the defaults' median, against a goal of 1.10.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const out = process.argv[2];
if (!out || !process.env.QUILL_BUILD_DIR) {
  console.error('usage: QUILL_BUILD_DIR=<build> node bench/webview_steps.bench.mjs <results.json>');
  process.exit(2);
}
const BUILD = resolve(process.env.QUILL_BUILD_DIR);
const SOURCE = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// What ctest gives the flows (tests/webview/CMakeLists.txt), before the harness reads it.
process.env.QUILL_BUILD_DIR = BUILD;
process.env.QUILL_WEBVIEW_TEST ??= 'bench_webview_steps';
process.env.QUILL_WEBVIEW_WORLD ??= join(BUILD, 'tests', 'webview', 'quill_webview_world');
process.env.QUILL_WEBVIEW_LOCALES ??= join(BUILD, 'webview-locales');
const { Desk, button, click, startWorld, until, visible, webProcesses } = await import(
  join(SOURCE, 'tests', 'webview', 'harness.mjs')
);
const { KEY } = await import(join(SOURCE, 'tests', 'webview', 'webdriver.mjs'));

const ROUNDS = Number(process.env.BENCH_WEBVIEW_ROUNDS ?? 5);
const LINES = 3_000;
const GOAL = 1.1;
const SETTINGS = { shipped: {}, webkit: { QUILL_SCRIPT_TIERS: 'webkit' } };
// 13 keys; the last one narrows what the first twelve found (every line looks at something;
// three words of sixteen start with "r"), so the lines shown are the last key's.
const QUERY = 'look at the r';
const NOTE = "//*[@data-testid='note-view']";
const LIVE = "//*[@data-testid='live-view']";

// Arms the page's clock: the first press starts it; `condition` (a function body over the DOM)
// is checked after every change of the DOM, and the first time it holds, the layout is brought
// up to date and the clock stopped.
function armClock(condition) {
  return `
    const holds = () => { ${condition} };
    const b = { start: null, end: null };
    window.__benchClock = b;
    const press = () => { if (b.start === null) b.start = performance.now(); };
    const check = () => {
      if (b.start === null || b.end !== null) return;
      let ok = false;
      try { ok = holds(); } catch (e) { ok = false; }
      if (!ok) return;
      void document.body.offsetHeight;
      b.end = performance.now();
      observer.disconnect();
      for (const t of ['mousedown', 'keydown']) document.removeEventListener(t, press, true);
    };
    const observer = new MutationObserver(check);
    observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    for (const t of ['mousedown', 'keydown']) document.addEventListener(t, press, true);
    return true;`;
}

// The armed clock's time in ms, once it stopped.
async function clockTime(s, what) {
  const ms = await s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      const end = Date.now() + 25000;
      const poll = () => {
        const b = window.__benchClock;
        if (b && b.end !== null) return done(b.end - b.start);
        if (Date.now() > end) return done(null);
        setTimeout(poll, 20);
      };
      poll();`,
    args: [],
  });
  if (typeof ms !== 'number') throw new Error(`${what}: the page never showed the result`);
  return ms;
}

async function timed(s, condition, act, what) {
  await s.execute(armClock(condition));
  await act();
  return clockTime(s, what);
}

// The resident and proportional memory (KiB) of the program's web processes, summed.
function webMemory(pid) {
  let rss = 0;
  let pss = 0;
  for (const p of webProcesses(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
    } catch {
      // ended meanwhile
    }
  }
  return { rss, pss };
}

// The web processes' memory once it holds still: three readings a second apart within 1 %.
async function restingMemory(pid) {
  const readings = [];
  const end = Date.now() + 60_000;
  for (;;) {
    readings.push(webMemory(pid));
    const last = readings.slice(-3);
    if (last.length === 3) {
      const rss = last.map((m) => m.rss);
      if (Math.max(...rss) - Math.min(...rss) <= Math.max(...rss) / 100) return last[2];
    }
    if (Date.now() > end) return readings.at(-1);
    await new Promise((r) => setTimeout(r, 1_000));
  }
}

// Each web process has the setting in its environment (WebKit starts them from the program's).
function checkSetting(pid, setting) {
  const pids = webProcesses(pid);
  if (pids.length === 0) throw new Error('the program has no web process');
  for (const p of pids) {
    const has = readFileSync(`/proc/${p}/environ`, 'latin1').split('\0').includes('QUILL_SCRIPT_TIERS=webkit');
    if (has !== (setting === 'webkit')) throw new Error(`web process ${p} ${has ? 'has' : 'lacks'} QUILL_SCRIPT_TIERS=webkit`);
  }
}

// One launch at `setting`: its memory at rest and each step's ms.
async function launch(world, store, setting) {
  const desk = await Desk.returningUser(world);
  const times = {};
  let memory;
  try {
    copyFileSync(store, join(desk.dataDir(), 'notes.db'));
    const s = await desk.program({ lang: 'C.UTF-8', env: SETTINGS[setting] });
    await desk.step('the home page', () => visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]"));
    checkSetting(desk.pid, setting);
    memory = await restingMemory(desk.pid);

    await desk.step('the meeting, on its Summary tab', async () => {
      await click(s, "//*[@data-meeting]//button[contains(normalize-space(), 'sync #0')]", 'the meeting in the list');
      await visible(s, NOTE);
    });
    const tab = `${NOTE}//*[normalize-space()='Transcript'][self::button or @role='tab']`;
    await desk.step('the Transcript tab', async () => {
      const el = await visible(s, tab, 'the Transcript tab');
      times.transcript_tab = await timed(
        s,
        `const n = document.querySelector('[data-testid="note-view"]');
         return !!n && n.querySelectorAll('[data-turn]').length > 0;`,
        () => el.click(),
        'the Transcript tab',
      );
    });
    await desk.step('13 keys into the transcript search', async () => {
      const input = await visible(s, "//input[@aria-label='Search transcript']");
      times.transcript_search = await timed(
        s,
        `const q = ${JSON.stringify(QUERY)};
         const input = document.querySelector('input[aria-label="Search transcript"]');
         if (!input || input.value !== q) return false;
         const rows = [...document.querySelectorAll('[data-testid="note-view"] [data-turn]')];
         return rows.length > 0 && rows.every((r) => r.textContent.toLowerCase().includes(q));`,
        () => input.type(QUERY),
        'the filtered lines',
      );
    });
    await desk.step('the search box', async () => {
      times.search_box = await timed(
        s,
        `return !!document.querySelector('input[aria-label="Search everything"]');`,
        () => s.chord(KEY.CONTROL, 'k'),
        'the search box',
      );
      await s.keys(KEY.ESCAPE);
      await until(async () => (await s.findAll("//*[@role='dialog'][@aria-label='Search']")).length === 0, 'the search box to close');
    });
    await desk.step('the live view', async () => {
      await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
      await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
      // Back on the meetings list, whose head has the button.
      await click(s, button('Meetings', "//nav[@aria-label='Sidebar']"));
      const start = await visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]");
      times.live_view = await timed(
        s,
        `return !!document.querySelector('[data-testid="live-view"]');`,
        () => start.click(),
        'the live view',
      );
      await visible(s, LIVE);
    });
  } finally {
    await desk.close();
  }
  return { memory, times };
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

const STEPS = ['transcript_tab', 'transcript_search', 'search_box', 'live_view'];
const root = mkdtempSync(join(tmpdir(), 'quill-bench-steps-'));
let world;
let failure = null;
const runs = { shipped: [], webkit: [] };
try {
  const store = join(root, 'notes.db');
  execFileSync(join(BUILD, 'bench', 'quill_make_meetings_store'), [store, '1', String(LINES)], { stdio: 'inherit' });
  world = await startWorld({ models: true });
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? ['webkit', 'shipped'] : ['shipped', 'webkit'];
    for (const setting of order) {
      const r = await launch(world, store, setting);
      runs[setting].push(r);
      const steps = STEPS.map((k) => `${k} ${r.times[k].toFixed(1)} ms`).join(', ');
      console.log(`round ${round + 1} ${setting}: ${steps}; web processes at rest ${(r.memory.rss / 1024).toFixed(1)} MiB RSS`);
    }
  }
} catch (e) {
  failure = e;
  console.error(`webview_steps: ${e.stack ?? e.message}`);
} finally {
  await world?.stop();
  rmSync(root, { recursive: true, force: true });
}

const bench = { name: 'BM_WebViewSteps', run_type: 'iteration', iterations: ROUNDS, time_unit: 'ms' };
if (failure) {
  Object.assign(bench, { error_occurred: true, error_message: failure.message });
} else {
  console.log('step                 shipped ms   webkit ms   shipped/webkit (medians)');
  for (const k of STEPS) {
    const shipped = median(runs.shipped.map((r) => r.times[k]));
    const webkit = median(runs.webkit.map((r) => r.times[k]));
    Object.assign(bench, {
      [k]: shipped / webkit,
      [`${k}_measured`]: shipped,
      [`${k}_baseline`]: webkit,
      [`${k}_goal`]: GOAL,
    });
    console.log(`${k.padEnd(20)} ${shipped.toFixed(1).padStart(10)} ${webkit.toFixed(1).padStart(11)}   ${(shipped / webkit).toFixed(3)}`);
  }
  // The memory at rest, as counters the report passes over (no baseline, no goal): the choice
  // weighs them against the steps.
  for (const setting of ['shipped', 'webkit']) {
    const rss = median(runs[setting].map((r) => r.memory.rss)) / 1024;
    const pss = median(runs[setting].map((r) => r.memory.pss)) / 1024;
    bench[`rest_rss_mib_${setting}`] = rss;
    bench[`rest_pss_mib_${setting}`] = pss;
    console.log(`web processes at rest, ${setting}: ${rss.toFixed(1)} MiB RSS, ${pss.toFixed(1)} MiB PSS (medians)`);
  }
}
const context = { date: new Date().toISOString(), executable: 'webview_steps.bench.mjs', rounds: ROUNDS };
writeFileSync(out, `${JSON.stringify({ context, benchmarks: [bench] }, null, 2)}\n`);
if (failure) process.exit(1);
