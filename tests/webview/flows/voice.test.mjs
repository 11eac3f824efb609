// Voice in the real program: the models come from a local downloads host signed with a key of
// this run (the generated test models), then a meeting starts with its shortcut (XTest), speech
// played into the private sound server shows a line in the live view, the meeting ends and the
// finished meeting opens; the Meetings page with that meeting is the picture of the main window
// that docs/ shows (scripts/docs-screenshot copies it there); then a dictation with its shortcut
// types into the GTK test window.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, button, click, endMeetingKept, openMeetingTranscript, startWorld, until, visible } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';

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

const LIVE = "//*[@data-testid='live-view']";

test('voice set up from the models host, a meeting by shortcut with speech, and a dictation', async () => {
  const s = await desk.program();
  await desk.step('the voice models are set up', async () => {
    // Downloaded, checked against the signed manifest, and the engine loaded from them.
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    assert.ok(existsSync(join(desk.dataDir(), 'models', 'models-manifest.json')));
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });
  await desk.step('a meeting starts with its shortcut', async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+N'), 'the shortcut to be registered');
    await world.keys(['Control_L', 'Shift_L', 'n']);
    await visible(s, LIVE);
  });
  await desk.step('speech shows a line in the live view', async () => {
    await world.speak('Hello everyone, thanks for joining. Let us go over the budget for next quarter.');
    await visible(s, `${LIVE}//*[@data-testid='transcript']//*[@data-turn]`, 'a transcript line', 60_000);
  });
  await desk.step('the meeting ends, kept', async () => {
    await endMeetingKept(world, s);
  });
  await desk.step('the finished meeting opens', async () => {
    await openMeetingTranscript(s);
  });
  await desk.step('the picture of the Meetings page', async () => {
    await click(s, button('Meetings', "//nav[@aria-label='Sidebar']"));
    await visible(s, "//section[@data-page='notes']//*[@data-meeting]");
    const png = await desk.picture();
    // The whole window: a PNG as wide and high as the page's viewport in device pixels.
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    const [width, height] = await s.execute('return [innerWidth, innerHeight].map((v) => Math.round(v * devicePixelRatio))');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height]);
    const dir = join(process.env.QUILL_BUILD_DIR, 'docs-images');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'main-window.png'), png);
  });

  const target = await openTestWindow(world);
  try {
    await desk.step('a dictation with its shortcut types into another program', async () => {
      await target.toFront();
      await until(() => desk.holdsShortcut('Control+Shift+Space'), 'the dictation shortcut');
      await world.dictate('Please send the quarterly report to the whole team before Friday.');
      await until(async () => (await target.send({ cmd: 'get', widget: 'entry' })).text.trim().length > 0, 'the dictated text', 60_000);
    });
  } finally {
    await target.close();
  }
  await desk.step('Quit from the tray', () => desk.quit());
});
