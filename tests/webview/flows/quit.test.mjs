// Quitting on a desktop with no tray host (as a stock GNOME desktop is): the first close of the
// main window says once how to bring Quill back and how to quit; Ctrl+Q, the sidebar's "Quit
// Quill" and `quill --quit` (the desktop entry's Quit action, a second launch) end an idle
// program with 0, and during a recording ask "Quit Quill?" first, where "Keep recording" keeps it.
// The dialogs are the program's own GTK windows, found by name and answered through the
// accessibility bus.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, button, homeEnv, startWorld, until, visible } from '../harness.mjs';

const BUILD = process.env.QUILL_BUILD_DIR ?? '';
const LIVE = "//*[@data-testid='live-view']";
const NOTICE = 'Quill is still running';
const QUESTION = 'Quit Quill?';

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

// `quill` started as the desktop starts it, for the desk's user: its exit code (or the signal
// that ended it) once it ends, and what it wrote.
function launch(args = []) {
  const child = spawn(join(BUILD, 'testing', 'quill'), args, {
    env: {
      PATH: process.env.PATH,
      ...homeEnv(desk.home),
      TZ: 'UTC',
      NO_COLOR: '1',
      LANG: 'en_US.UTF-8',
      ...world.env,
      QUILL_TEST_AUTOMATION: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (c) => (output += c));
  child.stderr.on('data', (c) => (output += c));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return {
    output: () => output,
    // The exit code, failing when the program is still running after `ms`.
    async code(ms = 30_000) {
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`quill ${args.join(' ')} still runs after ${ms} ms`)), ms);
      });
      try {
        return await Promise.race([exited, late]);
      } finally {
        clearTimeout(timer);
      }
    },
    kill: () => child.kill('SIGTERM'),
  };
}

const shown = async (name) => (await world.windows()).includes(name);
// The sidebar's Quit Quill of the program just started: its home page is waited for as long as
// every start here waits (the speech models load beside it on a busy machine), then the button.
async function quitButton(s) {
  await until(() => desk.logSinceStart().includes('perf: launch_ui home_mounted'), 'the home page', 90_000);
  return visible(s, button('Quit Quill'));
}
const mainActive = () => until(async () => (await world.activeWindow()) === 'Quill', 'the main window to be active');
const pageState = (s) => s.execute('return document.visibilityState');
const marker = () => join(desk.dataDir(), 'running');
// The driver's session of a program that ended.
async function ended() {
  await desk.session.delete();
  desk.session = null;
}

// Answers the dialog `name` with `button` once it shows, and waits until it is gone.
async function answer(name, label) {
  await until(() => shown(name), `the dialog "${name}"`);
  await until(async () => {
    await world.press(name, label);
    return true;
  }, `"${label}" in "${name}"`);
  await until(async () => !(await shown(name)), `the dialog "${name}" to close`);
}

test('the first close says how to come back and quit; during a recording the quits ask first', async () => {
  const s = await desk.program();
  await desk.step('the home page, with Quit Quill in the sidebar', () => quitButton(s));
  await desk.step('the first close says how to bring Quill back and how to quit', async () => {
    await mainActive();
    await world.keys(['Alt_L', 'F4']);
    await until(() => shown(NOTICE), 'the notice');
    await world.screenshot(join(desk.artifacts, 'close-notice.png'));
    // The window stays while the notice is read, and goes once it is answered.
    assert.equal(await pageState(s), 'visible');
    await answer(NOTICE, 'OK');
    await until(async () => (await pageState(s)) === 'hidden', 'the main window to hide');
    assert.equal(desk.settings().closeNoticeShown, true);
    assert.ok(desk.running());
  });
  await desk.step('opening Quill again brings the window back', async () => {
    assert.equal(await launch().code(), 0);
    await until(async () => (await pageState(s)) === 'visible', 'the main window to show');
  });
  await desk.step('the voice models are set up', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  await desk.step('a meeting starts with its shortcut', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the shortcut to be registered');
    await world.keys(['Control_L', 'Shift_L', 'n']);
    await visible(s, LIVE);
  });
  await desk.step('Ctrl+Q asks first, and Keep recording keeps the recording', async () => {
    await mainActive();
    await world.keys(['Control_L', 'q']);
    await until(() => shown(QUESTION), 'the quit question');
    await world.screenshot(join(desk.artifacts, 'quit-question.png'));
    await answer(QUESTION, 'Keep recording');
    assert.ok(desk.running());
    await visible(s, LIVE);
  });
  await desk.step('quill --quit asks first, and Keep recording keeps the recording', async () => {
    const quit = launch(['--quit']);
    assert.equal(await quit.code(), 0, quit.output());
    await answer(QUESTION, 'Keep recording');
    assert.ok(desk.running());
    await visible(s, LIVE);
  });
  await desk.step('Stop and save ends the recording, then the program', async () => {
    assert.equal(await launch(['--quit']).code(), 0);
    await answer(QUESTION, 'Stop and save');
    await until(() => !desk.running(), 'the program to end', 60_000);
    assert.ok(!existsSync(marker()), 'the program ended without its exit work');
    await ended();
  });
});

test('later closes say nothing; the sidebar, Ctrl+Q and quill --quit end an idle program with 0', async () => {
  const s = await desk.program();
  await desk.step('a close after a restart hides the window at once', async () => {
    await quitButton(s);
    await mainActive();
    await world.keys(['Alt_L', 'F4']);
    await until(async () => (await pageState(s)) === 'hidden', 'the main window to hide');
    assert.ok(!(await shown(NOTICE)), 'the notice came again');
  });
  await desk.step('Quit Quill in the sidebar ends it', async () => {
    assert.equal(await launch().code(), 0);
    await until(async () => (await pageState(s)) === 'visible', 'the main window to show');
    const quit = await visible(s, button('Quit Quill'));
    // The program may be gone before the click is answered.
    await quit.click().catch(() => {});
    await until(() => !desk.running(), 'the program to end', 30_000);
    assert.ok(!existsSync(marker()), 'the program ended without its exit work');
    await ended();
  });
  await desk.step('Ctrl+Q ends an idle program with 0', async () => {
    const mark = desk.log().length;
    const program = launch();
    try {
      await until(() => desk.log().slice(mark).includes('perf: launch_ui home_mounted'), 'the home page', 90_000);
      await mainActive();
      await world.keys(['Control_L', 'q']);
      assert.equal(await program.code(), 0, program.output());
    } finally {
      program.kill();
    }
    assert.ok(!existsSync(marker()), 'the program ended without its exit work');
  });
  await desk.step('quill --quit ends an idle program with 0', async () => {
    const mark = desk.log().length;
    const program = launch();
    try {
      await until(() => desk.log().slice(mark).includes('perf: launch_ui home_mounted'), 'the home page', 90_000);
      const quit = launch(['--quit']);
      assert.equal(await quit.code(), 0, quit.output());
      assert.equal(await program.code(), 0, program.output());
    } finally {
      program.kill();
    }
  });
  await desk.step('quill --quit with nothing running says so and starts nothing', async () => {
    const quit = launch(['--quit']);
    assert.equal(await quit.code(), 0);
    assert.match(quit.output(), /quill: Quill isn't running; nothing to quit/);
    assert.ok(!(await shown('Quill')));
  });
});
