// A language only Whisper speaks, in the real program: with the voice language "ja" the program
// on this machine (no GPU) sets up the "whisper-small" model from the local downloads host (the
// generated tiny Whisper model, under a manifest signed with a key of this run) and never the
// Parakeet one, loads it with whisper.cpp, and a dictation with its shortcut types what it heard
// in Japanese into the GTK test window. Quitting ends the process that loaded Whisper through its
// exit work.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, startWorld, until } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.returningUser(world);
  writeFileSync(join(desk.dataDir(), 'voice-language'), 'ja');
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

test('voice in Japanese: the Whisper model set up from the models host and a dictation', async () => {
  const s = await desk.program();
  const models = join(desk.dataDir(), 'models');
  await desk.step('the Whisper model is set up and loaded', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    assert.ok(existsSync(join(models, 'whisper-small', 'ggml-small-q5_1.bin')));
    assert.ok(existsSync(join(models, 'silero-vad-v4', 'silero_vad_v4.onnx')));
    assert.ok(!existsSync(join(models, 'parakeet')), 'the Parakeet model was fetched');
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });

  const target = await openTestWindow(world);
  try {
    await desk.step('a dictation with its shortcut types what Whisper heard', async () => {
      await target.toFront();
      await until(() => desk.holdsShortcut('Control+Shift+Space'), 'the dictation shortcut');
      await world.dictate('こんにちは。今日の会議を始めましょう。', 'ja');
      // The generated model hears "こんにちは world" in any speech once "ja" reaches whisper.cpp
      // ("hello world" without it).
      await until(
        async () => /こんにちは world/.test((await target.send({ cmd: 'get', widget: 'entry' })).text),
        'the dictated text in Japanese',
        60_000,
      );
      const log = desk.logSinceStart();
      assert.equal(log.match(/perf: engine_get .*loaded=true/g).length, 1, 'one engine load');
      assert.doesNotMatch(log, /load failed|transcribe failed/);
    });
  } finally {
    await target.close();
  }
  await desk.step('Quit from the tray', () => desk.quit());
});
