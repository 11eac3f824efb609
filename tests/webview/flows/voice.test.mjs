// Voice in the real program: the models come from a local downloads host signed with a key of
// this run (the generated test models), then a meeting starts with its shortcut (XTest), speech
// played into the private sound server shows a line in the live view, the meeting ends and the
// finished meeting opens; then a dictation with its shortcut types into the GTK test window.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, endMeetingKept, openMeetingTranscript, startWorld, until, visible } from '../harness.mjs';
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
