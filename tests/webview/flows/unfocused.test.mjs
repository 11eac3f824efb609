// probe (temporary)
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, artifactsDir, homeEnv, startWorld, until } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';

const NOTE = ['Control_L', 'Shift_L', 'j'];
let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.returningUser(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});
let n = 0;
async function shot(label) {
  const path = join(artifactsDir(), `p-${label}-${n++}.png`);
  await world.screenshot(path);
  return path;
}
const mean = (path, crop) => Number(String(execFileSync('convert', [path, '-crop', crop, '+repage', '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'])).trim()).toFixed(2);

test('probe', async () => {
  const s = await desk.program();
  await desk.step('voice', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  // Ends the program (the driver closes its browser).
  await s.delete();
  desk.session = null;
  await until(() => !desk.running(), 'ended', 30_000);
  const env = { PATH: process.env.PATH, ...homeEnv(desk.home), TZ: 'UTC', ...world.env, LANG: 'C.UTF-8', QUILL_GPU_DRAWING: process.env.PROBE_GPU ?? '0' };
  const mark = desk.log().length;
  const child = spawn(join(process.env.QUILL_BUILD_DIR, 'testing', 'quill'), [], { env, stdio: 'ignore' });
  try {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.log().slice(mark)), 'the speech engine (own)', 90_000);
    await new Promise((r) => setTimeout(r, 4000));
    console.log(desk.log().slice(mark).split('\n').filter((l) => /shortcut|voice/i.test(l)).slice(0, 15).join('\n'));
    await world.pointer(1275, 1020);
    const target = await openTestWindow(world);
    await target.toFront();
    console.log('before', await shot('before'));
    await world.keys(NOTE);
    await new Promise((r) => setTimeout(r, 1500));
    console.log('during', await shot('during'));
    await world.speak('Remember to call the bank tomorrow about the new account.');
    await world.keys(NOTE);
    for (let i = 0; i < 8; i++) {
      await new Promise((r) => setTimeout(r, 1000));
      console.log('after', i, await shot('after'));
    }
    await target.close();
  } catch (e) {
    console.log(desk.log().slice(mark).split('\n').slice(-60).join('\n'));
    throw e;
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
});
