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
// Then what a long meeting's Transcript tab costs against a 100-line meeting's, at the shipped
// setting (BM_TranscriptTab): one launch for each of 100, 3,000 and 20,000 lines a round, the
// sizes in turns (ABC CBA). Each launch opens its meeting on the Summary tab, where the lines
// are already in the page, and waits until the page is quiet and the web process's memory holds
// still; then it times the Transcript tab as the steps are timed, and waits for quiet and still
// memory again. The memory is the web process's (RSS and private dirty): the
// Transcript tab's against the 100-line meeting's (goal: at most 20 MiB more), split into the
// lines' part (the Summary tab's memory against the 100-line meeting's) and the tab's own (what
// opening the tab added, against what it added for 100 lines); the page's element count shows
// how much of the tab's own is drawn.
//
//   QUILL_BUILD_DIR=<build> node bench/webview_steps.bench.mjs <results.json>
//   BENCH_WEBVIEW_ROUNDS=5      rounds of the steps (one launch of each setting a round)
//   BENCH_TRANSCRIPT_ROUNDS=5   rounds of the Transcript tab (one launch of each size a round)
//   BENCH_TRANSCRIPT_CHECKED=1  the tab's memory also once WebKit's memory check has collected the
//                               script's garbage (counters beside the figures)
// A phase given 0 rounds is left out of the results (to try the other by hand).
//
// The results are Google Benchmark's JSON, which scripts/bench-report reads: per step the
// shipped setting's median over the defaults' median, against a goal of 1.10; per long meeting
// its Transcript tab's median time over the 100-line meeting's (goal 1.10) and its median memory
// less the 100-line meeting's, in MiB (goal 20).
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
const TAB_ROUNDS = Number(process.env.BENCH_TRANSCRIPT_ROUNDS ?? 5);
const LINES = 3_000;
// The Transcript tab's meetings: the first is the one the others are measured against.
const SIZES = [100, 3_000, 20_000];
const MORE_MIB_GOAL = 20;
// Also read the Transcript tab's memory after WebKit's memory check (up to 65 s a launch more).
const CHECKED = process.env.BENCH_TRANSCRIPT_CHECKED === '1';
const GOAL = 1.1;
const SETTINGS = { shipped: {}, webkit: { QUILL_SCRIPT_TIERS: 'webkit' } };
// 13 keys; the last one narrows what the first twelve found (every line looks at something;
// three words of sixteen start with "r"), so the lines shown are the last key's.
const QUERY = 'look at the r';
const NOTE = "//*[@data-testid='note-view']";
const LIVE = "//*[@data-testid='live-view']";
const TRANSCRIPT_TAB = `${NOTE}//*[normalize-space()='Transcript'][self::button or @role='tab']`;
// The Transcript tab's first screen: a turn drawn in the note.
const TRANSCRIPT_SHOWN = `const n = document.querySelector('[data-testid="note-view"]');
  return !!n && n.querySelectorAll('[data-turn]').length > 0;`;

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

// The resident, proportional and private dirty memory (KiB) of the processes `pids`, summed.
function memoryOf(pids) {
  const m = { rss: 0, pss: 0, dirty: 0 };
  for (const p of pids) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(rollup)[1]);
      m.rss += kib('Rss');
      m.pss += kib('Pss');
      m.dirty += kib('Private_Dirty');
    } catch {
      // ended meanwhile
    }
  }
  return m;
}

// The memory of `pids` once it holds still: three readings a second apart within 1 %.
async function restingMemory(pids) {
  const readings = [];
  const end = Date.now() + 60_000;
  for (;;) {
    readings.push(memoryOf(pids));
    const last = readings.slice(-3);
    if (last.length === 3) {
      const rss = last.map((m) => m.rss);
      if (Math.max(...rss) - Math.min(...rss) <= Math.max(...rss) / 100) return last[2];
    }
    if (Date.now() > end) return readings.at(-1);
    await new Promise((r) => setTimeout(r, 1_000));
  }
}

// Waits until the page is quiet: for a whole second its DOM has not changed and its main thread
// has run each 50 ms timer within 20 ms of its time (work the page left for later, such as a
// long transcript's grouping after the first screen, holds it up).
async function quietPage(s, what) {
  const quiet = await s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      const end = performance.now() + 25000;
      let since = performance.now();
      const observer = new MutationObserver(() => { since = performance.now(); });
      observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      let due = performance.now() + 50;
      const tick = () => {
        const now = performance.now();
        if (now - due > 20) since = now;
        if (now - since >= 1000 || now > end) {
          observer.disconnect();
          return done(now - since >= 1000);
        }
        due = now + 50;
        setTimeout(tick, 50);
      };
      setTimeout(tick, 50);`,
    args: [],
  });
  if (quiet !== true) throw new Error(`${what}: the page did not go quiet in 25 s`);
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

// The list's meeting, opened on its Summary tab.
async function openSummary(s) {
  await click(s, "//*[@data-meeting]//button[contains(normalize-space(), 'sync #0')]", 'the meeting in the list');
  await visible(s, NOTE);
}

// The Transcript tab opened, timed as the steps are; its ms.
async function transcriptTabMs(s) {
  const el = await visible(s, TRANSCRIPT_TAB, 'the Transcript tab');
  return timed(s, TRANSCRIPT_SHOWN, () => el.click(), 'the Transcript tab');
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
    memory = await restingMemory(webProcesses(desk.pid));

    await desk.step('the meeting, on its Summary tab', () => openSummary(s));
    await desk.step('the Transcript tab', async () => {
      times.transcript_tab = await transcriptTabMs(s);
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

// The memory once WebKit's own memory check has come by: the check (every 30 s, see the shell's
// memory pressure settings) collects the script's garbage when the process is past its threshold,
// which a page at rest otherwise keeps. Waits for the drop it makes (a tenth of the private dirty
// memory at rest), for two of its periods (it does not act at every one it finds the process
// past the threshold), and for the memory to hold still after it; a process the check leaves
// alone keeps what it had at rest.
async function afterMemoryCheck(pids, rest) {
  const end = Date.now() + 65_000;
  while (Date.now() < end) {
    if (memoryOf(pids).dirty < rest.dirty * 0.9) return restingMemory(pids);
    await new Promise((r) => setTimeout(r, 500));
  }
  return rest;
}

const sizeStore = (root, lines) => join(root, `notes-${lines}.db`);

// One launch over the meeting of `store`: the web process's memory at rest on the Summary tab
// and on the Transcript tab, the tab's opening time and what the page holds then.
async function tabLaunch(world, store) {
  const desk = await Desk.returningUser(world);
  const r = {};
  try {
    copyFileSync(store, join(desk.dataDir(), 'notes.db'));
    const s = await desk.program({ lang: 'C.UTF-8' });
    // Quiet first: a click while the home page is still settling can land on what moves under it.
    await desk.step('the home page', async () => {
      await visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]");
      await quietPage(s, 'the home page');
    });
    checkSetting(desk.pid, 'shipped');
    await desk.step('the meeting, on its Summary tab', async () => {
      await openSummary(s);
      await quietPage(s, 'the Summary tab');
    });
    // The windows' pages share one web process (summed, should there be more).
    const web = webProcesses(desk.pid);
    r.summary = await restingMemory(web);
    await desk.step('the Transcript tab', async () => {
      r.ms = await transcriptTabMs(s);
      await quietPage(s, 'the Transcript tab');
    });
    r.tab = await restingMemory(web);
    r.page = await s.execute(`return {
      elements: document.getElementsByTagName('*').length,
      turns: document.querySelectorAll('[data-testid="note-view"] [data-turn]').length };`);
    if (CHECKED) r.checked = await afterMemoryCheck(web, r.tab);
  } finally {
    await desk.close();
  }
  return r;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

const STEPS = ['transcript_tab', 'transcript_search', 'search_box', 'live_view'];
// PSS is left out: it moves with whatever other programs on the machine share the pages of.
const MEMORY = ['rss', 'dirty'];
const mib = (kib) => kib / 1024;
const root = mkdtempSync(join(tmpdir(), 'quill-bench-steps-'));
let world;
let failure = null;
let tabFailure = null;
const runs = { shipped: [], webkit: [] };
const tabRuns = Object.fromEntries(SIZES.map((n) => [n, []]));
try {
  const makeStore = (path, lines) =>
    execFileSync(join(BUILD, 'bench', 'quill_make_meetings_store'), [path, '1', String(lines)], { stdio: 'inherit' });
  const store = join(root, 'notes.db');
  makeStore(store, LINES);
  if (TAB_ROUNDS > 0) for (const n of SIZES) makeStore(sizeStore(root, n), n);
  world = await startWorld({ models: true });
  try {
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
  }
  try {
    for (let round = 0; round < TAB_ROUNDS; round++) {
      for (const n of round % 2 ? [...SIZES].reverse() : SIZES) {
        const r = await tabLaunch(world, sizeStore(root, n));
        tabRuns[n].push(r);
        const at = (m) => MEMORY.map((k) => mib(m[k]).toFixed(1)).join('/');
        console.log(
          `round ${round + 1}, ${n} lines: Transcript tab ${r.ms.toFixed(1)} ms; web process RSS/private dirty ` +
            `${at(r.summary)} MiB on Summary, ${at(r.tab)} MiB on Transcript` +
            (r.checked ? ` (${at(r.checked)} MiB after the memory check)` : '') +
            `; ${r.page.elements} elements, ${r.page.turns} turns drawn`,
        );
      }
    }
  } catch (e) {
    tabFailure = e;
    console.error(`webview_steps, the Transcript tab: ${e.stack ?? e.message}`);
  }
} catch (e) {
  failure = tabFailure = e;
  console.error(`webview_steps: ${e.stack ?? e.message}`);
} finally {
  await world?.stop();
  rmSync(root, { recursive: true, force: true });
}

const benchmarks = [];
if (ROUNDS > 0) {
  const bench = { name: 'BM_WebViewSteps', run_type: 'iteration', iterations: ROUNDS, time_unit: 'ms' };
  benchmarks.push(bench);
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
}
if (TAB_ROUNDS > 0) {
  const bench = { name: 'BM_TranscriptTab', run_type: 'iteration', iterations: TAB_ROUNDS, time_unit: 'ms' };
  benchmarks.push(bench);
  if (tabFailure) {
    Object.assign(bench, { error_occurred: true, error_message: tabFailure.message });
  } else {
    // Medians of each size's launches; a difference of medians, since the launches of two sizes
    // pair up only by round.
    const at = (n, f) => median(tabRuns[n].map(f));
    const [base, ...longer] = SIZES;
    const baseMs = at(base, (r) => r.ms);
    console.log('lines     tab ms   ratio   MiB more than 100 lines on Transcript (RSS/private dirty): all · the lines · the tab\'s own');
    for (const n of SIZES) {
      const ms = at(n, (r) => r.ms);
      const more = {};
      for (const k of MEMORY) {
        const tab = mib(at(n, (r) => r.tab[k]) - at(base, (r) => r.tab[k]));
        const lines = mib(at(n, (r) => r.summary[k]) - at(base, (r) => r.summary[k]));
        const own = mib(at(n, (r) => r.tab[k] - r.summary[k]) - at(base, (r) => r.tab[k] - r.summary[k]));
        more[k] = { tab, lines, own };
        bench[`tab_${k}_mib_${n}`] = mib(at(n, (r) => r.tab[k]));
        bench[`summary_${k}_mib_${n}`] = mib(at(n, (r) => r.summary[k]));
        if (CHECKED) {
          bench[`checked_${k}_mib_${n}`] = mib(at(n, (r) => r.checked[k]));
          more[k].checked = mib(at(n, (r) => r.checked[k]) - at(base, (r) => r.checked[k]));
        }
      }
      bench[`elements_${n}`] = at(n, (r) => r.page.elements);
      bench[`open_ms_${n}`] = ms;
      const show = (part) => MEMORY.map((k) => more[k][part].toFixed(1)).join('/');
      console.log(
        `${String(n).padStart(6)} ${ms.toFixed(1).padStart(9)} ${(ms / baseMs).toFixed(2).padStart(7)}   ` +
          `${show('tab')} · ${show('lines')} · ${show('own')}` +
          (CHECKED ? `; after the memory check ${show('checked')}` : '') +
          `; ${bench[`elements_${n}`]} elements`,
      );
      if (!longer.includes(n)) continue;
      Object.assign(bench, {
        [`open_ratio_${n}`]: ms / baseMs,
        [`open_ratio_${n}_measured`]: ms,
        [`open_ratio_${n}_baseline`]: baseMs,
        [`open_ratio_${n}_goal`]: GOAL,
        // Figures alone (no baseline): MiB over the 100-line meeting's.
        [`rss_more_mib_${n}`]: more.rss.tab,
        [`rss_more_mib_${n}_goal`]: MORE_MIB_GOAL,
        [`private_dirty_more_mib_${n}`]: more.dirty.tab,
        [`private_dirty_more_mib_${n}_goal`]: MORE_MIB_GOAL,
      });
    }
  }
}
const context = { date: new Date().toISOString(), executable: 'webview_steps.bench.mjs', rounds: ROUNDS, transcript_rounds: TAB_ROUNDS };
writeFileSync(out, `${JSON.stringify({ context, benchmarks }, null, 2)}\n`);
if (failure || tabFailure) process.exit(1);
