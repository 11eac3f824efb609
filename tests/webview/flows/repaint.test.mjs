// What the screen shows after work done from another program, on a composited screen with the
// pages drawn on the processor: a quick voice note started and ended with its shortcut while
// another program has the focus leaves the main window's Start meeting pressable and the voice bar
// at rest, in the pixels the screen shows and not only in the pages. The screen is read from
// screenshots of the whole display, so reading it changes nothing in the pages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, artifactsDir, startWorld, until } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';

const NOTE = ['Control_L', 'Shift_L', 'j'];

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  await world.compositor(true);
  desk = await Desk.returningUser(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

// A shown window's inner rectangle on the screen, asked of the shell by the main window's page;
// null while it isn't shown.
async function windowRect(s, label) {
  return s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      const ask = (op) => window.__QUILL_INTERNALS__.invoke('plugin:window|' + op, { label: arguments[0] });
      Promise.all([ask('inner_position'), ask('inner_size'), ask('is_visible')]).then(
        ([p, z, v]) => done(v ? { x: p.x, y: p.y, width: z.width, height: z.height } : null), () => done(null));`,
    args: [label],
  });
}

// The screen now, and in `box` its mean brightness and the share of its pixels that are dark. The
// last one read stays in the artifacts.
async function screen(box) {
  const path = join(artifactsDir(), 'screen-now.png');
  await world.screenshot(path);
  const crop = `${Math.round(box.width)}x${Math.round(box.height)}+${Math.round(box.x)}+${Math.round(box.y)}`;
  const out = execFileSync('convert', [path, '-crop', crop, '+repage', '-colorspace', 'Gray', '-format', '%[fx:mean] ', '-write', 'info:', '-threshold', '25%', '-format', '%[fx:mean]', 'info:']);
  const [mean, light] = String(out).trim().split(/\s+/).map(Number);
  return { mean, dark: 1 - light };
}

const home = (s, attribute) => s.execute(`return document.querySelector('[data-testid=home]')?.getAttribute(${JSON.stringify(attribute)})`);

test('a quick voice note from another program: the main window and the voice bar show where it ended', async () => {
  const s = await desk.program();
  await desk.step('the voice models are set up', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+J'), 'the quick note shortcut');
  });
  // A prepared meeting gives the list its first row, so nothing moves on the page later.
  await desk.step('a meeting in the list', async () => {
    const made = await s.call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        const { invoke } = window.__QUILL_INTERNALS__;
        invoke('prepare_note', { title: 'Planning', plannedAt: null })
          .then((id) => invoke('plugin:event|emit', { event: 'note_updated', payload: id }))
          .then(() => done(true), (e) => done(String(e)));`,
      args: [],
    });
    assert.equal(made, true);
    await until(async () => (await s.findAll('//*[@data-meeting]')).length === 1, 'its row');
  });

  let start;
  let pill;
  await desk.step('where the button and the bar are on the screen', async () => {
    const main = await until(() => windowRect(s, 'main'), 'the main window on the screen');
    const b = await until(
      () => s.execute(`const b = document.querySelector("button[data-tour='start-meeting']");
        if (!b || b.disabled) return null;
        const r = b.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`),
      'Start meeting pressable',
    );
    start = { x: main.x + b.x + 4, y: main.y + b.y + 4, width: b.width - 8, height: b.height - 8 };
    const bar = await until(() => windowRect(s, 'voicebar'), 'the voice bar on the screen');
    // Where the quick voice note's pill is drawn: the middle of the bar's bottom 31 pixels.
    pill = { x: bar.x + bar.width / 2 - 50, y: bar.y + bar.height - 27, width: 100, height: 22 };
  });

  const target = await openTestWindow(world);
  try {
    await target.toFront();
    for (const round of [1, 2]) {
      await desk.step(`the shortcut in the other program starts note ${round}: the screen shows it`, async () => {
        await world.keys(NOTE);
        await until(async () => {
          const [button, bar] = [await screen(start), await screen(pill)];
          return button.mean > 0.45 && bar.dark > 0.6;
        }, 'a greyed Start meeting and the pill on the screen', 20_000);
      });
      await desk.step(`and ends note ${round}: the screen shows Start meeting pressable and the bar at rest`, async () => {
        await world.speak('Remember to call the bank tomorrow about the new account.');
        await world.keys(NOTE);
        let last;
        await until(async () => {
          last = { button: await screen(start), bar: await screen(pill) };
          return last.button.mean < 0.35 && last.bar.dark < 0.3;
        }, 'Start meeting pressable and the bar at rest on the screen', 15_000).catch((e) => {
          throw new Error(`${e.message} (the screen showed ${JSON.stringify(last)})`);
        });
        assert.equal(await home(s, 'data-quick-note'), 'false');
        await until(async () => (await s.findAll('//*[@data-meeting]')).length === 1 + round, 'its row');
      });
    }
  } finally {
    await target.close();
  }
  await desk.step('Quit from the tray', () => desk.quit());
});
