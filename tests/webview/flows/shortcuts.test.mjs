// The global shortcuts in the real program keep working, pressed through XTest: a meeting starts
// with its shortcut after each of three meetings ended with End; the quick note shortcut starts
// and ends a quick note in the main window (the voice bar shows it) and from another program,
// where Esc throws it away; the meeting shortcut starts and stops a meeting from there too.
// Ctrl+Q, the window's own key, is never taken from other programs: a binding an earlier version
// stored with it loads as its default, the shortcut sheet refuses it with a sentence saying why,
// and in the main window it still quits. QUILL_WEBVIEW_LANG sets the program's locale.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, RETURNING_USER, button, click, startWorld, until, visible } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';

const LANG = process.env.QUILL_WEBVIEW_LANG ?? 'en_US.UTF-8';
const LIVE = "//*[@data-testid='live-view']";
const SIDEBAR = "//nav[@aria-label='Sidebar']";
const DIALOG = "//*[@data-testid='settings-dialog']";
const SHEET = "//*[@data-testid='shortcut-sheet']";
const START = ['Control_L', 'Shift_L', 'n'];
const NOTE = ['Control_L', 'Shift_L', 'j'];
const WINDOW = ['Control_L', 'Shift_L', 'x'];
const QUIT = ['Control_L', 'q'];
const REFUSAL = "Ctrl+Q is Quill's own window key (Quit Quill), so it can't be a shortcut for every app. Pick another.";

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.returningUser(world);
  // An earlier version's sheet recorded Ctrl+Q for the quick to-do.
  desk.writeSettings({ ...RETURNING_USER, shortcuts: { quickTodo: 'CommandOrControl+Q' } });
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

const home = (s, attribute) => s.execute(`return document.querySelector('[data-testid=home]')?.getAttribute(${JSON.stringify(attribute)})`);
const pageState = (s) => s.execute('return document.visibilityState');
const gone = (s, selector, what) => until(async () => (await s.findAll(selector)).length === 0, what);

// The page's set of shortcuts is registered for a recording or for none. A new set takes every
// key away before it registers its own, the meeting key first and the mute key (only while
// recording) last: the mute key as wanted with the meeting key held means the set is in place.
async function shortcutsFor(recording, after) {
  await until(
    async () =>
      (await desk.holdsShortcut('CommandOrControl+Shift+M')) === recording &&
      (await desk.holdsShortcut('CommandOrControl+Shift+N')),
    `the shortcuts ${recording ? 'of a recording' : 'without a recording'} after ${after}`,
  );
}

// The meetings page is idle again: no live view, Start meeting can be pressed, the shortcuts of
// no recording registered.
async function idle(s, after) {
  await gone(s, LIVE, `the live view to close after ${after}`);
  await until(async () => {
    for (const el of await s.findAll("//button[@data-tour='start-meeting']")) if (await el.enabled()) return true;
    return false;
  }, `Start meeting to be pressable after ${after}`);
  await shortcutsFor(false, after);
}

async function startByShortcut(s, after) {
  await shortcutsFor(false, after);
  await world.keys(START);
  await visible(s, LIVE, `the live view: the meeting shortcut started nothing after ${after}`);
  await shortcutsFor(true, 'the start');
}

async function quickNote(s, on, after) {
  await until(async () => (await home(s, 'data-quick-note')) === String(on), `the quick note ${on ? 'to run' : 'to end'} after ${after}`);
}

// The voice bar's state, read in its own window; the main window is the current one again after.
async function barState(s) {
  await desk.window('voicebar');
  try {
    return await s.execute("return document.querySelector('[data-testid=voice-bar]')?.getAttribute('data-state') ?? null");
  } finally {
    await s.switchTo(desk.main);
  }
}

test('the global shortcuts keep working after meetings end, and Ctrl+Q stays the window key', async () => {
  const s = await desk.program({ lang: LANG });
  await desk.step('the voice models are set up', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  await desk.step('the stored Ctrl+Q is no global shortcut: the quick to-do has its default', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+Y'), 'the quick to-do shortcut at its default');
    assert.equal(await desk.holdsShortcut('CommandOrControl+Q'), false);
  });
  for (let round = 1; round <= 3; round++) {
    await desk.step(`meeting ${round} starts with its shortcut and ends with End`, async () => {
      await startByShortcut(s, round === 1 ? 'the start' : `End (${round - 1})`);
      await click(s, button('End', LIVE));
      await idle(s, `End (${round})`);
    });
  }
  await desk.step('the quick note shortcut starts a quick note, the voice bar shows it, and it ends it', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+J'), 'the quick note shortcut');
    await world.keys(NOTE);
    await quickNote(s, true, 'its shortcut');
    await until(async () => (await barState(s)) === 'memo', 'the voice bar to show the quick note');
    await world.keys(NOTE);
    await quickNote(s, false, 'its shortcut again');
    await until(async () => (await barState(s)) !== 'memo', 'the voice bar to leave the quick note');
  });
  await desk.step('the shortcut sheet refuses Ctrl+Q, saying why, and records on', async () => {
    await click(s, button('Settings', SIDEBAR));
    await visible(s, DIALOG);
    await click(s, `${DIALOG}//button[@role='tab'][normalize-space()='Shortcuts']`);
    await visible(s, SHEET);
    await click(s, "//*[@data-testid='record-quickTodo']");
    await visible(s, "//*[@data-testid='record-quickTodo'][normalize-space()='Press keys...']");
    await world.keys(QUIT);
    const alert = await visible(s, "//*[@data-testid='shortcut-quickTodo']//*[@role='alert']", 'the refusal');
    assert.equal((await alert.text()).trim(), REFUSAL);
    assert.ok(desk.running(), 'Ctrl+Q quit while the sheet recorded');
    await visible(s, "//*[@data-testid='record-quickTodo'][normalize-space()='Press keys...']", 'the row still recording');
    await world.keys(['Escape']);
    await gone(s, "//*[@data-testid='shortcut-quickTodo']//*[@role='alert']", 'the refusal to go with the recording');
    assert.equal(desk.settings().shortcuts?.quickTodo, 'CommandOrControl+Q', 'the stored binding changed');
    await click(s, button('Close', SHEET));
    await gone(s, SHEET, 'the sheet to close');
    await click(s, button('Close settings', DIALOG));
    await gone(s, DIALOG, 'the dialog to close');
    // Back once the sheet stopped recording.
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the meeting shortcut back');
    assert.equal(await desk.holdsShortcut('CommandOrControl+Q'), false);
  });

  const target = await openTestWindow(world);
  try {
    await desk.step('in another program Ctrl+Q reaches that program', async () => {
      await target.toFront();
      await world.keys(QUIT);
      await until(async () => (await target.send({ cmd: 'keys' })).keys.includes('ctrl+q'), 'Ctrl+Q in the other program');
      assert.ok(desk.running(), 'Ctrl+Q in another program quit Quill');
    });
    await desk.step('from there the quick note shortcut starts a quick note, and Esc throws it away', async () => {
      await world.keys(NOTE);
      await quickNote(s, true, 'its shortcut in another program');
      await until(() => desk.holdsShortcut('Escape'), 'Esc to be claimed');
      await world.keys(['Escape']);
      await quickNote(s, false, 'Esc');
      await until(async () => !(await desk.holdsShortcut('Escape')), 'Esc to be let go');
    });
    await desk.step('from there the meeting shortcut starts a meeting and stops it', async () => {
      await startByShortcut(s, 'a discarded quick note');
      await world.keys(START);
      await idle(s, 'the meeting shortcut');
    });
  } finally {
    await target.close();
  }

  await desk.step('the window shortcut brings the window forward, and Ctrl+Q there quits', async () => {
    if ((await pageState(s)) === 'visible') {
      await world.keys(WINDOW);
      await until(async () => (await pageState(s)) === 'hidden', 'the main window to hide');
    }
    await world.keys(WINDOW);
    await until(async () => (await pageState(s)) === 'visible', 'the main window to show');
    await until(async () => (await world.activeWindow()) === 'Quill', 'the main window to be active');
    await world.keys(QUIT);
    // The last meeting may still be finishing (a short one waits 5 s to be kept): then Quit asks
    // first, and Stop and save ends the program.
    await until(async () => !desk.running() || (await world.windows()).includes('Quit Quill?'), 'Ctrl+Q to quit', 30_000);
    if (desk.running()) {
      await until(async () => {
        await world.press('Quit Quill?', 'Stop and save');
        return true;
      }, '"Stop and save" in "Quit Quill?"');
    }
    await until(() => !desk.running(), 'the program to end', 30_000);
    assert.ok(!existsSync(join(desk.dataDir(), 'running')), 'the program ended without its exit work');
    await desk.session.delete();
    desk.session = null;
  });
});
