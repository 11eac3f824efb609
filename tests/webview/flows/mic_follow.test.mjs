// The meeting microphone follows the sound server during a recording in the real program, and
// the core alone does it: the main window's page never asks to move the microphone (it only
// reopens it when the user asks from the microphone hint). When the sound server goes away and
// comes back, the microphone is open again within a few seconds of its return, as one stream:
// nothing else opens a second one. So it is with the window hidden by its shortcut, and with the
// program's web processes stopped (SIGSTOP) while the sound server is away.
// With QUILL_WEBVIEW_COMPOSITOR=1 the desktop runs a compositing manager (xcompmgr) from the
// start.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { Desk, button, click, startWorld, until, visible, webProcesses } from '../harness.mjs';

const COMPOSITED = process.env.QUILL_WEBVIEW_COMPOSITOR === '1';
const LIVE = "//*[@data-testid='live-view']";
// How soon after the sound server is back the microphone must be open again.
const BACK_WITHIN_MS = 3_000;
// The log lines of the meeting microphone's opens.
const MIC_OPEN = /notes: mic .* Hz, /;
// The follower's move to a new stream (the reason after the comma).
const MOVE = /notes: mic reopens, /;

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  if (COMPOSITED) await world.compositor(true);
  desk = await Desk.returningUser(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

// Counts, in the main window's page, the times of its "reopen_notes_mic" calls: every message
// to the core goes through the shell's message handler, whose postMessage is wrapped.
const COUNT_REOPENS = `
  if (!window.__reopens) {
    window.__reopens = [];
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.quill);
    const post = proto.postMessage;
    proto.postMessage = function (text) {
      try {
        if (JSON.parse(text).cmd === 'reopen_notes_mic') window.__reopens.push(Date.now());
      } catch (e) {}
      return post.call(this, text);
    };
  }
  return true;`;

async function reopens(s) {
  return s.execute('return window.__reopens || []');
}

// The recording's elapsed time on the live view, in whole seconds.
async function elapsed(s) {
  const text = await s.execute("return document.querySelector(\"[data-testid='elapsed']\")?.textContent ?? ''");
  const [m, sec] = String(text).trim().split(':').map(Number);
  return m * 60 + sec;
}

// Where in the program's log the sound server last came back: from there to the next outage
// (or the end of the meeting) the microphone must have opened exactly once. The recording goes
// on for two more seconds first, two of the controller's follows, in which any other mover
// would have opened its own.
let returnedAt = null;
async function oneStreamAtATimeSinceTheReturn(s, what) {
  if (returnedAt === null) return;
  const from = await elapsed(s);
  await until(async () => (await elapsed(s)) >= from + 2, 'two more seconds of the recording');
  // The server comes back a module at a time, so the inputs can change once more after the
  // first open: the follower then moves to a new stream, which takes the open one's place. Every
  // stream after the first must be such a move, each judged after the stream before it opened;
  // two streams with no move between them are two openers.
  const lines = desk.log().slice(returnedAt).split('\n');
  const opens = lines.filter((l) => MIC_OPEN.test(l));
  let moved = true;
  let streams = 0;
  for (const l of lines) {
    if (MOVE.test(l)) moved = true;
    if (!MIC_OPEN.test(l)) continue;
    assert.ok(moved, `a microphone stream opened with no move since the one before, ${what}:\n${opens.join('\n')}`);
    moved = false;
    streams += 1;
  }
  assert.ok(streams >= 1, `no microphone stream opened after the sound server came back, ${what}`);
  returnedAt = null;
}


// A process's state letter ("T" while stopped).
function processState(pid) {
  return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0];
}

// The sound server goes away (the microphone fails), `during` runs, the server comes back, and
// the meeting microphone must be open again within BACK_WITHIN_MS of its return. Only the
// program's log is read meanwhile, never the page (the page is read before, to see the return
// before this one gave one stream).
async function outageAndReturn(s, during = async () => {}) {
  await oneStreamAtATimeSinceTheReturn(s, 'until it went away again');
  const gone = desk.log().length;
  await world.soundServer(false);
  await until(() => /notes: mic error: /.test(desk.log().slice(gone)), 'the microphone to fail');
  await during();
  await serverBackAndMicOpen();
}

// The sound server comes back, and the meeting microphone must be open again within
// BACK_WITHIN_MS of its return (the time of the log line that says so).
async function serverBackAndMicOpen() {
  const mark = desk.log().length;
  await world.soundServer(true);
  const back = Date.now();
  returnedAt = mark;
  let opened = '';
  await until(() => {
    opened = desk.log().slice(mark).split('\n').find((l) => MIC_OPEN.test(l)) ?? '';
    return opened;
  }, 'the meeting microphone to open again', 30_000);
  const after = stamp(opened) - back;
  console.log(`the microphone opened ${after} ms after the sound server was back`);
  assert.ok(after <= BACK_WITHIN_MS, `the microphone opened ${after} ms after the sound server was back: ${opened}`);
}

// The UTC time of a log line's stamp ("2026-12-17T10:26:01.123456Z"), in ms.
function stamp(line) {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})\d*Z/.exec(line);
  return m ? Date.parse(`${m[1]}Z`) : NaN;
}

test(`the meeting microphone follows the sound server while recording${COMPOSITED ? ' (composited)' : ''}`, async () => {
  const s = await desk.program();
  await desk.step('the voice models are set up', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  await desk.step('a meeting records', async () => {
    await s.execute(COUNT_REOPENS);
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the shortcut to be registered');
    await world.keys(['Control_L', 'Shift_L', 'n']);
    await visible(s, LIVE);
    await until(() => /notes: mic .* Hz, /.test(desk.logSinceStart()), 'the meeting microphone');
  });
  await desk.step('Ctrl+Shift+X hides the window while recording and shows it again', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+X'), 'the window shortcut to be registered');
    // Every window of the program is named Quill: the main window's page says whether it shows.
    const pageState = () => s.execute('return document.visibilityState');
    assert.equal(await pageState(), 'visible');
    const pressed = Date.now();
    await world.keys(['Control_L', 'Shift_L', 'x']);
    await until(async () => (await pageState()) === 'hidden', 'the main window to hide');
    // A figure for the record (polled every 100 ms), not a limit: a busy machine sets it.
    console.log(`the main window hid ${Date.now() - pressed} ms after Ctrl+Shift+X while recording`);
    await world.keys(['Control_L', 'Shift_L', 'x']);
    await until(async () => (await pageState()) === 'visible', 'the main window to show again');
  });
  await desk.step('the sound server goes away and comes back: the microphone is open again within 3 s', async () => {
    await outageAndReturn(s);
  });
  await desk.step('with the window hidden, the microphone is back within 3 s of the sound server', async () => {
    const pageState = () => s.execute('return document.visibilityState');
    await world.keys(['Control_L', 'Shift_L', 'x']);
    await until(async () => (await pageState()) === 'hidden', 'the main window to hide');
    await outageAndReturn(s);
  });
  await desk.step('with the pages stopped too, the core alone opens the microphone again within 3 s', async () => {
    const pages = webProcesses(desk.pid);
    assert.ok(pages.length > 0, 'no web process of the program');
    try {
      await outageAndReturn(s, async () => {
        for (const pid of pages) process.kill(pid, 'SIGSTOP');
        await until(() => pages.every((pid) => processState(pid) === 'T'), 'the web processes to stop');
      });
      assert.ok(pages.every((pid) => processState(pid) === 'T'), 'a web process ran again meanwhile');
    } finally {
      for (const pid of pages) process.kill(pid, 'SIGCONT');
    }
    const pageState = () => s.execute('return document.visibilityState');
    await world.keys(['Control_L', 'Shift_L', 'x']);
    await until(async () => (await pageState()) === 'visible', 'the main window to show again');
  });
  await desk.step('one stream at a time after the last return, and the page never asked to move the microphone', async () => {
    await oneStreamAtATimeSinceTheReturn(s, 'until the meeting ended');
    assert.deepEqual(await reopens(s), [], 'the page called reopen_notes_mic');
  });
  await desk.step('the meeting ends', async () => {
    await click(s, button('End', LIVE));
    await until(async () => (await s.findAll(LIVE)).length === 0, 'the live view to close', 30_000);
    await until(async () => (await world.tray()).some((e) => e.label === 'Start meeting notes'), 'the tray back to idle', 60_000);
  });
  await desk.step('Quit from the tray', () => desk.quit());
});
