// What the real program says about voice that isn't set up, everywhere it says it: the meetings
// page, a meeting's Start (greyed with the reason, and refused by the core) and a press of the
// dictation key (the voice bar). First with the models' downloads host unreachable (a port
// nothing listens on, which this flow later opens as a relay to the test cloud): Retry runs the
// setup again, logs it and shows that it still fails and when it was tried, and once the host
// answers Retry sets voice up. Then a program without a signing key for the models: no Retry,
// and the reason instead. Last, a Japanese model on the host that matches its manifest but that
// whisper.cpp can't load.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, VOICE_NOTICE, button, click, startWorld, until, visible } from '../harness.mjs';

const BANNER = VOICE_NOTICE;

let world;
before(async () => {
  world = await startWorld({ models: true });
});
after(async () => {
  await world?.stop();
});

// A loopback port nobody listens on yet; `open()` relays it to the test cloud.
async function laterHost(cloud) {
  const target = new URL(cloud);
  const server = createServer((client) => {
    const upstream = connect(Number(target.port), target.hostname);
    client.pipe(upstream).pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  const port = await new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port: p } = probe.address();
      probe.close(() => resolve(p));
    });
  });
  return {
    address: `http://127.0.0.1:${port}`,
    open: () => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    }),
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// A command of the program, asked from the main window's page.
function invoke(s, cmd, args = {}) {
  return s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      window.__QUILL_INTERNALS__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: String(e) }));`,
    args: [cmd, args],
  });
}

// A prepared meeting shown in the list: its Start asks the recorder for a start.
async function preparedMeeting(s, title) {
  const made = await invoke(s, 'prepare_note', { title, plannedAt: null });
  assert.ok(typeof made.ok === 'number', `prepare_note: ${JSON.stringify(made)}`);
  // The list reads again on the core's "note_updated".
  await invoke(s, 'plugin:event|emit', { event: 'note_updated', payload: made.ok });
  return made.ok;
}

// Ends the program of a flow that failed before its Quit, so the next one starts alone.
async function ended(desk) {
  if (!desk.running()) return;
  process.kill(desk.pid, 'SIGTERM');
  await until(() => !desk.running(), 'the program to end', 20_000);
}

// The meeting's Start is greyed with the voice state's words, and the core refuses a start asked
// for all the same with those words.
async function refusedStart(s, id, refusal) {
  const start = await visible(s, `//*[@data-meeting='${id}']${button('Start')}`, "the meeting's Start");
  assert.equal(await start.enabled(), false, "the meeting's Start is greyed");
  assert.equal(await start.attribute('title'), refusal);
  const asked = await invoke(s, 'start_notes_recording', { localOnly: false, noteId: id });
  assert.ok(String(asked.error ?? '').includes(refusal), `start_notes_recording: ${JSON.stringify(asked)}`);
}

test('an unreachable models host: the reason everywhere, Retry logged, and voice once it answers', async () => {
  const desk = await Desk.returningUser(world);
  const host = await laterHost(world.env.QUILL_TEST_CLOUD);
  try {
    const s = await desk.program({ env: { QUILL_TEST_CLOUD: host.address } });
    // The page's line says when the failing attempt was made; the refusal of a start says the
    // same without the time.
    const failed = "Voice couldn't finish setting up. Still can't reach the downloads host.";
    await desk.step('the meetings page says why voice failed and when, with Retry', async () => {
      // Three attempts 5 s and 10 s apart, then the failure.
      await until(
        async () => /^Voice couldn't finish setting up\. Can't reach the downloads host · tried (at \d{1,2}:\d{2}:\d{2}( [AP]M)?|1 min ago)\.$/.test((await desk.voiceNotice()) ?? ''),
        'the failure with its reason and when it was tried',
        90_000,
      );
      await visible(s, button('Retry', BANNER));
    });
    // Twice within the minute: the second retry fails with the same reason as the first, and
    // still the line shows that it ran.
    let seenAt = 0;
    for (const round of [1, 2]) {
      await desk.step(`Retry ${round} runs the setup again, logs it and says it still fails, tried again`, async () => {
        // The line is to the second: a retry in the second the last failure was shown in could
        // fail within it too.
        await until(() => Math.floor(Date.now() / 1000) > Math.floor(seenAt / 1000), 'the next second');
        const shown = await desk.voiceNotice();
        const before = desk.logSinceStart().length;
        await click(s, button('Retry', BANNER));
        await until(() => /voice: setup retried/.test(desk.logSinceStart().slice(before)), 'the retry in the log');
        await until(
          () => /voice setup attempt 1 failed: can't reach the downloads host/.test(desk.logSinceStart().slice(before)),
          'the attempt after the retry',
        );
        // The time it was tried again, to the second: not the words the line showed before.
        await until(async () => {
          const now = (await desk.voiceNotice()) ?? '';
          return now !== shown && /^Voice couldn't finish setting up\. Still can't reach the downloads host · tried at \d{1,2}:\d{2}:\d{2}( [AP]M)?\.$/.test(now);
        }, 'the failure shown again, with the time of the retry');
        seenAt = Date.now();
      });
    }
    await desk.step('a start is greyed and refused with the same words', async () => {
      const id = await preparedMeeting(s, 'Planning');
      await refusedStart(s, id, failed);
    });
    await desk.step('the dictation key shows the reason on the voice bar', () =>
      desk.barSaysWhy("Still can't reach the downloads host"),
    );
    await desk.step('with the host answering, Retry sets voice up', async () => {
      await host.open();
      await click(s, button('Retry', BANNER));
      await until(async () => (await s.findAll(BANNER)).length === 0, 'voice to be ready', 90_000);
      await until(async () => (await invoke(s, 'get_voice_state')).ok?.status === 'ready', 'the ready state');
    });
    await desk.step('Quit from the tray', () => desk.quit());
  } finally {
    await ended(desk);
    await desk.close();
    await host.close();
  }
});

test('a program without a signing key for the models: why, and no Retry that does nothing', async () => {
  const desk = await Desk.returningUser(world);
  try {
    const s = await desk.program({ env: { QUILL_TEST_MODELS_KEY: '' } });
    const unavailable = "Voice isn't set up. This build has no signing key for voice models.";
    await desk.step('the meetings page says why, without Retry', async () => {
      await until(async () => (await desk.voiceNotice()) === unavailable, 'the reason', 30_000);
      assert.equal((await s.findAll(button('Retry', BANNER))).length, 0);
      assert.match(desk.logSinceStart(), /no signing key for voice models/);
      // Asked anyway, the retry says why it can't run.
      assert.deepEqual(await invoke(s, 'retry_voice_setup'), { error: unavailable });
    });
    await desk.step('a start is greyed and refused with the same words', async () => {
      const id = await preparedMeeting(s, 'Review');
      await refusedStart(s, id, unavailable);
    });
    await desk.step('the dictation key shows the reason on the voice bar', () =>
      desk.barSaysWhy('This build has no signing key for voice models'),
    );
    await desk.step('Quit from the tray', () => desk.quit());
  } finally {
    await ended(desk);
    await desk.close();
  }
});

test('a Japanese model that matches its manifest but does not load: why, everywhere, never the raw error', async () => {
  // The host now serves the first half of the Whisper model, under a manifest signed for it.
  await world.truncateModel('whisper-small', 'ggml-small-q5_1.bin');
  const desk = await Desk.returningUser(world);
  writeFileSync(join(desk.dataDir(), 'voice-language'), 'ja');
  try {
    const s = await desk.program();
    const refusal = "Voice couldn't finish setting up. The voice model couldn't be loaded.";
    await desk.step('the meetings page says voice could not be set up and when, with Retry', async () => {
      // Set up and verified, it fails its first load, is fetched anew and fails again.
      await until(
        async () => /^Voice couldn't finish setting up\. The voice model couldn't be loaded · tried (at \d{1,2}:\d{2}:\d{2}( [AP]M)?|1 min ago)\.$/.test((await desk.voiceNotice()) ?? ''),
        'the failure with its reason',
        90_000,
      );
      await visible(s, button('Retry', BANNER));
    });
    await desk.step('the log names the engine and its file, and no engine was ready', () => {
      const log = desk.logSinceStart();
      assert.match(log, /stt: the whisper-small engine did not load from \S*\/whisper-small\/ggml-small-q5_1\.bin: inference error: /);
      assert.match(log, /voice: the whisper-small model does not load after it was fetched anew: /);
      assert.doesNotMatch(log, /engine ready|stt: loaded the/);
    });
    await desk.step('a start is greyed and refused with the same words', async () => {
      const id = await preparedMeeting(s, 'Kickoff');
      await refusedStart(s, id, refusal);
    });
    await desk.step('the dictation key shows the reason on the voice bar', () =>
      desk.barSaysWhy("The voice model couldn't be loaded"),
    );
    await desk.step('Retry loads it once more and says it still fails', async () => {
      const loads = (desk.logSinceStart().match(/engine did not load from/g) ?? []).length;
      await click(s, button('Retry', BANNER));
      await until(
        async () =>
          /^Voice couldn't finish setting up\. The voice model still couldn't be loaded · tried at \d{1,2}:\d{2}:\d{2}( [AP]M)?\.$/.test(
            (await desk.voiceNotice()) ?? '',
          ),
        'the failure shown again',
      );
      assert.equal((desk.logSinceStart().match(/engine did not load from/g) ?? []).length, loads + 1);
    });
    await desk.step('Quit from the tray', () => desk.quit());
  } finally {
    await ended(desk);
    await desk.close();
  }
});
