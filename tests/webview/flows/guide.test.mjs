// The first-run guide of the real program from its first page to its end under one LANG
// (QUILL_WEBVIEW_LANG), then a restart that opens on the home page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Desk, button, click, startWorld, until, visible } from '../harness.mjs';
import { KEY } from '../webdriver.mjs';

const LANG = process.env.QUILL_WEBVIEW_LANG ?? 'en_US.UTF-8';
const GERMAN = LANG.startsWith('de');

let world;
let desk;
before(async () => {
  world = await startWorld();
  desk = await Desk.open(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

// The home page's main button (its text ends with its shortcut).
const START_MEETING = "//button[starts-with(normalize-space(), 'Start meeting')]";
const guide = "//section[@data-testid='first-run']";
const atStep = (s, step) =>
  until(async () => (await s.findAll(`${guide}[@data-step='${step}']`)).length > 0, `the guide's ${step} step`);

test(`the first-run guide under LANG=${LANG} reaches its end, and a restart opens the home page`, async () => {
  const s = await desk.program({ lang: LANG });
  await desk.step('welcome', async () => {
    await atStep(s, 'welcome');
    await visible(s, "//h1[normalize-space()='Talk instead of type']");
    await click(s, button('Next', guide));
  });
  await desk.step('sign-in, later', async () => {
    await atStep(s, 'signIn');
    await click(s, button('Later', guide));
  });
  await desk.step('microphone', async () => {
    await atStep(s, 'microphone');
    await click(s, button('Next', guide));
  });
  await desk.step('accessibility', async () => {
    await atStep(s, 'accessibility');
    await visible(s, "//h1[normalize-space()='Allow Accessibility']");
    await click(s, button('Next', guide));
  });
  if (GERMAN) {
    await desk.step('language', async () => {
      await atStep(s, 'language');
      // It starts at the interface's language, not at voice's English default.
      await visible(s, "//*[@data-testid='language-picker']//*[@role='combobox'][contains(normalize-space(), 'German')]");
      await click(s, button('Next', guide));
    });
  }
  await desk.step('try it, skipped', async () => {
    await atStep(s, 'tryIt');
    await click(s, button('Skip', guide));
  });
  await desk.step('polish, skipped', async () => {
    await atStep(s, 'polishIt');
    await click(s, button('Skip', guide));
  });
  await desk.step('the tour', async () => {
    await atStep(s, 'tour');
    await click(s, button('Start', guide));
    const card = "//*[@data-testid='tour-card']";
    await visible(s, `${card}//*[contains(normalize-space(), '1 of 10')]`);
    for (let i = 2; i <= 10; i++) {
      await s.keys(KEY.RIGHT);
      await visible(s, `${card}//*[contains(normalize-space(), '${i} of 10')]`);
    }
    await click(s, button('Done', card));
    await until(() => desk.settings().voiceOnboardingCompleted === true, 'the guide to be stored as done');
  });
  await desk.step('the home page', async () => {
    await visible(s, START_MEETING);
    assert.equal((await s.findAll(guide)).length, 0);
  });
  await desk.step('quit from the tray', () => desk.quit());

  const again = await desk.program({ lang: LANG });
  await desk.step('a restart opens the home page', async () => {
    await visible(again, START_MEETING);
    assert.equal((await again.findAll(guide)).length, 0);
  });
  await desk.step('quit again', () => desk.quit());
});
