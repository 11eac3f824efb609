// The pages' drawing mode holds for the program's life: with the views drawing with OpenGL (as on
// a machine with a graphics processor; here QUILL_GPU_DRAWING=1 on Mesa's software renderer), a
// compositing manager that goes away and comes back twice during a recording cuts the overlays
// and makes them whole again, and all the while the one web process of every window's pages
// keeps running: its pid stays, the main window's page keeps a value put into it (no reload), and
// the meeting goes on recording lines, which it keeps.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Desk, endMeetingKept, openMeetingTranscript, startWorld, until, visible, webProcesses } from '../harness.mjs';

const LIVE = "//*[@data-testid='live-view']";
const TRANSCRIPT = `${LIVE}//*[@data-testid='transcript']`;

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  // The overlays are made on a composited screen, so they are whole until the compositor goes.
  await world.compositor(true);
  desk = await Desk.returningUser(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});


// How often `pattern` is in the program's log since its start.
function countInLog(pattern) {
  return desk.logSinceStart().split('\n').filter((l) => pattern.test(l)).length;
}

const CUT = /shell: window \S+ is cut to what its page draws/;
const WHOLE = /shell: window \S+ is whole again on a composited screen/;
const ENDED = /a page's web process ended/;

test('a compositor that comes and goes during a recording leaves the web process and its pages be', async () => {
  const s = await desk.program({ env: { QUILL_GPU_DRAWING: '1' } });
  await desk.step('the voice models are set up', async () => {
    assert.match(desk.logSinceStart(), /pages are drawn with OpenGL/);
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  let pid;
  let before = '';
  await desk.step('a meeting records a line', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the shortcut to be registered');
    await world.keys(['Control_L', 'Shift_L', 'n']);
    await visible(s, LIVE);
    await world.speak('Hello everyone, thanks for joining. Let us go over the budget for next quarter.');
    await visible(s, `${TRANSCRIPT}//*[@data-turn]`, 'a transcript line', 60_000);
    before = await (await visible(s, TRANSCRIPT)).text();
    const pids = webProcesses(desk.pid);
    assert.equal(pids.length, 1, `web processes: ${pids}`);
    [pid] = pids;
    assert.equal(await s.execute('window.__kept = "still here"; return window.__kept'), 'still here');
  });
  await desk.step('the compositor goes and comes back twice', async () => {
    for (let round = 1; round <= 2; round += 1) {
      const cut = countInLog(CUT);
      await world.compositor(false);
      await until(() => countInLog(CUT) > cut || !desk.running(), `the overlays cut (round ${round})`);
      const whole = countInLog(WHOLE);
      await world.compositor(true);
      await until(() => countInLog(WHOLE) > whole || !desk.running(), `the overlays whole (round ${round})`);
      assert.ok(desk.running(), 'the program ended');
    }
  });
  await desk.step('the web process and the page are the same', async () => {
    // A web process that ends is replaced at once, and its pages reloaded.
    assert.equal(countInLog(ENDED), 0, 'a web process ended');
    assert.deepEqual(webProcesses(desk.pid), [pid]);
    assert.equal(await s.execute('return window.__kept'), 'still here');
  });
  await desk.step('the meeting goes on recording', async () => {
    await world.speak('The second point is the hiring plan for the support team.');
    await until(async () => (await (await visible(s, TRANSCRIPT)).text()).length > before.length, 'a later line', 60_000);
  });
  await desk.step('the meeting ends and keeps its lines', async () => {
    await endMeetingKept(world, s);
    await openMeetingTranscript(s);
    assert.equal(countInLog(ENDED), 0, 'a web process ended');
  });
  await desk.step('Quit from the tray', () => desk.quit());
});
