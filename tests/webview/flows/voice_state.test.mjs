// What the real program says about voice that isn't set up, everywhere it says it: the meetings
// page, a meeting's Start (greyed with the reason, and refused by the core) and a press of the
// dictation key (the voice bar). First with the models' downloads host unreachable (a port
// nothing listens on, which this flow later opens as a relay to the test cloud): Retry runs the
// setup again, logs it and shows why it failed again, and once the host answers Retry sets voice
// up. Then a program without a signing key for the models: no Retry, and the reason instead.
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { after, before, test } from 'node:test';

import { Desk, button, click, startWorld, until, visible } from '../harness.mjs';

const BANNER = "//*[@data-testid='voice-state']";
const DICTATE = ['Control_L', 'Shift_L', 'space'];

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

const bannerText = async (s) => {
  for (const el of await s.findAll(BANNER)) return (await el.text()).trim();
  return null;
};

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

// A tap of the dictation key shows, on the voice bar, that voice isn't set up and why.
async function barSaysWhy(desk, reason) {
  const s = desk.session;
  await until(() => desk.holdsShortcut('Control+Shift+Space'), 'the dictation shortcut');
  await world.keys(DICTATE);
  await desk.window('voicebar');
  try {
    await until(async () => {
      await world.keys(DICTATE);
      const end = Date.now() + 3_000;
      while (Date.now() < end) {
        // The texts as the page holds them: the driver reads none from the pill's cut-to-fit span.
        const [text, hint] = await s.execute(`return ['voice-bar-text', 'voice-bar-hint'].map(
          (id) => document.querySelector('[data-testid="' + id + '"]')?.textContent.trim() ?? null)`);
        if (text === 'Getting ready') throw new Error('the bar said "Getting ready"');
        if (text === "Voice isn't set up" && hint === reason) return true;
        await new Promise((r) => setTimeout(r, 100));
      }
      return false;
    }, 'the bar to say why voice isn\'t set up', 60_000);
  } finally {
    await s.switchTo(desk.main);
  }
}

test('an unreachable models host: the reason everywhere, Retry logged, and voice once it answers', async () => {
  const desk = await Desk.returningUser(world);
  const host = await laterHost(world.env.QUILL_TEST_CLOUD);
  try {
    const s = await desk.program({ env: { QUILL_TEST_CLOUD: host.address } });
    const failed = "Voice couldn't finish setting up. Can't reach the downloads host.";
    await desk.step('the meetings page says why voice failed, with Retry', async () => {
      // Three attempts 5 s and 10 s apart, then the failure.
      await until(async () => (await bannerText(s))?.startsWith(failed), 'the failure with its reason', 90_000);
      await visible(s, button('Retry', BANNER));
    });
    await desk.step('Retry runs the setup again, logs it and says why again', async () => {
      const before = desk.logSinceStart().length;
      await click(s, button('Retry', BANNER));
      await until(() => /voice: setup retried/.test(desk.logSinceStart().slice(before)), 'the retry in the log');
      await until(
        () => /voice setup attempt 1 failed: can't reach the downloads host/.test(desk.logSinceStart().slice(before)),
        'the attempt after the retry',
      );
      await until(async () => (await bannerText(s))?.startsWith(failed), 'the failure shown again');
    });
    await desk.step('a start is greyed and refused with the same words', async () => {
      const id = await preparedMeeting(s, 'Planning');
      await refusedStart(s, id, failed);
    });
    await desk.step('the dictation key shows the reason on the voice bar', () =>
      barSaysWhy(desk, "Can't reach the downloads host"),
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
      await until(async () => (await bannerText(s)) === unavailable, 'the reason', 30_000);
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
      barSaysWhy(desk, 'This build has no signing key for voice models'),
    );
    await desk.step('Quit from the tray', () => desk.quit());
  } finally {
    await ended(desk);
    await desk.close();
  }
});
