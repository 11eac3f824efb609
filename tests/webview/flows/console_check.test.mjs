// The harness's console check itself: errors a page logs at start-up (before the first step),
// between two steps, and after the last step each fail the run, and a step with a clean console
// passes. The errors are planted with console.error in the real program's page.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { Desk, startWorld, until, visible } from '../harness.mjs';

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.stop();
});

const SETTINGS = { settings: { voiceOnboardingCompleted: true } };

// Logs `text` as an error in the current window's page and waits for the driver's output to hold
// it, so the check that follows has it to read.
async function plant(desk, text) {
  await desk.session.execute('console.error(arguments[0])', text);
  await until(() => readFileSync(desk.driverLog, 'utf8').includes(text), `"${text}" in the driver's output`);
}

const home = (s) => visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]");

test('errors of the start-up and between steps fail the next step', async () => {
  const desk = await Desk.open(world, SETTINGS);
  try {
    const s = await desk.program();
    await plant(desk, 'planted before the first step');
    await assert.rejects(
      desk.step('the first step', () => home(s)),
      /the console has errors:\n.*planted before the first step.*\(during or after start-up\)/,
    );
    await desk.step('a step with a clean console', () => home(s));
    await plant(desk, 'planted between two steps');
    await assert.rejects(
      desk.step('the step after', () => home(s)),
      /the console has errors:\n.*planted between two steps.*during or after step "a step with a clean console"/,
    );
  } finally {
    await desk.close();
  }
});

test('an error after the last step fails the close', async () => {
  const desk = await Desk.open(world, SETTINGS);
  let planted = false;
  try {
    const s = await desk.program();
    await desk.step('the only step', () => home(s));
    await plant(desk, 'planted after the last step');
    planted = true;
  } finally {
    if (planted)
      await assert.rejects(desk.close(), /the console has errors no step saw:\n.*planted after the last step/);
    else await desk.close();
  }
});
