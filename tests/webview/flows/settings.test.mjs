// The settings dialog in the real program: the shortcut sheet closes alone and leaves a dialog
// whose tabs work, the screen-capture switch says why it is off on this desktop, and the apps
// never kept in the history keep the default terminals after the user adds one of their own: a
// dictation into xterm is pasted but not kept, while one into another program is.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, button, click, homeEnv, startWorld, until, visible } from '../harness.mjs';
import { openTestWindow } from '../test_window.mjs';
import { KEY } from '../webdriver.mjs';

let world;
let desk;
let s;
before(async () => {
  // The speech models come from the world's downloads host (the generated test models).
  world = await startWorld({ models: true });
  desk = await Desk.returningUser(world);
  s = await desk.program();
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

const SIDEBAR = "//nav[@aria-label='Sidebar']";
const DIALOG = "//*[@data-testid='settings-dialog']";
const SHEET = "//*[@data-testid='shortcut-sheet']";
const tab = (name) => `${DIALOG}//button[@role='tab'][normalize-space()=${JSON.stringify(name)}]`;

async function dialogTab() {
  return (await visible(s, DIALOG)).attribute('data-tab');
}

async function chooseTab(name) {
  await click(s, tab(name));
  await until(async () => (await dialogTab()) === name, `the tab ${name}`);
}

async function openSettings() {
  await click(s, button('Settings', SIDEBAR));
  await visible(s, DIALOG);
}

const gone = (selector, what) => until(async () => (await s.findAll(selector)).length === 0, what);

test('the shortcut sheet closes alone, and the dialog keeps working tabs', async () => {
  await desk.step('the settings open on Dictation', async () => {
    await openSettings();
    await chooseTab('Dictation');
  });
  await desk.step('the sheet closes with its Close, back to the page under it', async () => {
    await click(s, tab('Shortcuts'));
    await visible(s, SHEET);
    await click(s, button('Close', SHEET));
    await gone(SHEET, 'the sheet to close');
    assert.equal(await dialogTab(), 'Dictation');
  });
  await desk.step('the sheet closes with Escape, the dialog stays', async () => {
    await click(s, tab('Shortcuts'));
    await visible(s, SHEET);
    await s.keys(KEY.ESCAPE);
    await gone(SHEET, 'the sheet to close');
    assert.equal(await dialogTab(), 'Dictation');
  });
  await desk.step('two other tabs open', async () => {
    await chooseTab('System');
    await chooseTab('Privacy');
  });
  await desk.step('Escape then closes the dialog, which opens again on a working page', async () => {
    await s.keys(KEY.ESCAPE);
    await gone(DIALOG, 'the dialog to close');
    await openSettings();
    assert.equal(await dialogTab(), 'Privacy');
    await chooseTab('General');
  });
  await desk.step('screen capture hiding shows off and unavailable, with the reason', async () => {
    const toggle = "//button[@role='switch'][@aria-label=\"Don't show Quill in screen capture\"]";
    const el = await visible(s, toggle);
    await visible(s, "//*[@data-testid='capture-unavailable'][normalize-space()=\"Hiding from screen capture isn't available on this system: X11 can't leave a window out of screenshots or screen shares.\"]");
    assert.equal(await el.attribute('aria-checked'), 'false');
    assert.equal(await el.enabled(), false);
    const page = await (await visible(s, "//*[@data-testid='settings-page']")).text();
    assert.doesNotMatch(page, /won't appear in screenshots/);
    assert.match(page, /A Bluetooth headset's mic adds about a second/);
    assert.doesNotMatch(page, /AirPods/);
  });
  await desk.step('the dialog closes', async () => {
    await click(s, button('Close settings', DIALOG));
    await gone(DIALOG, 'the dialog to close');
  });
});

// A stock xterm on the world's desktop running `sh -c` with `script`: Quill pastes there with
// Shift+Insert, which pastes the PRIMARY selection.
function openXterm(script) {
  const child = spawn(
    'xterm',
    ['-title', 'Dictation terminal', '-e', 'sh', '-c', script],
    { env: { PATH: process.env.PATH, ...homeEnv(desk.home), ...world.env }, stdio: 'ignore' },
  );
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return {
    async close() {
      child.kill('SIGTERM');
      await ended;
    },
  };
}

test('an app added to the never-kept list leaves the default terminals on it', async () => {
  await desk.step('the speech engine is ready', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 120_000);
    await until(() => desk.holdsShortcut('Control+Shift+Space'), 'the dictation shortcut');
  });
  const LIST = "//*[@data-testid='excluded-apps']";
  await desk.step('Slack added to the apps never kept', async () => {
    await openSettings();
    await chooseTab('Dictation');
    // The core's defaults by name, the Linux terminals and password managers among them.
    for (const name of ['XTerm', 'GNOME Terminal', 'Konsole', 'KeePassXC'])
      await visible(s, `${LIST}/li[@data-testid='excluded-app'][starts-with(normalize-space(), ${JSON.stringify(name)})]`, name);
    const field = await visible(s, "//input[@aria-label='App name']");
    await field.type('Slack');
    await click(s, button('Add', "//*[@data-testid='history-block']"));
    await visible(s, `${LIST}/li[starts-with(normalize-space(), 'Slack')]`, 'Slack in the list');
    await until(() => (desk.settings().historyExcludedApps ?? []).includes('Slack'), 'the list to be stored');
    const stored = desk.settings().historyExcludedApps;
    for (const id of ['xterm', 'gnome-terminal', 'konsole', 'KeePassXC', 'bash']) assert.ok(stored.includes(id), `${id} in ${stored}`);
    await visible(s, `${LIST}/li[starts-with(normalize-space(), 'XTerm')]`, 'XTerm still in the list');
    await click(s, button('Close settings', DIALOG));
    await gone(DIALOG, 'the dialog to close');
  });

  const typed = join(desk.home, 'xterm-typed.txt');
  const term = openXterm(`stty -icanon -echo; exec cat > ${JSON.stringify(typed)}`);
  try {
    await desk.step('a dictation into xterm is pasted there', async () => {
      await until(async () => (await world.activeWindow()) === 'Dictation terminal', 'xterm in front', 30_000);
      await world.dictate('Please send the quarterly report to the whole team before Friday.');
      await until(() => existsSync(typed) && readFileSync(typed, 'utf8').trim().length > 0, 'the text in xterm', 60_000);
      // Its program gets the text, not the Control+V (0x16) that xterm passes on for Ctrl+Shift+V.
      assert.ok(!readFileSync(typed, 'utf8').includes('\x16'), JSON.stringify(readFileSync(typed, 'utf8')));
    });
  } finally {
    await term.close();
  }

  const target = await openTestWindow(world);
  try {
    await desk.step('a dictation into another program is kept', async () => {
      await target.toFront();
      await world.dictate('Thanks for the notes, see you on Monday.');
      await until(async () => (await target.send({ cmd: 'get', widget: 'entry' })).text.trim().length > 0, 'the dictated text', 60_000);
    });
  } finally {
    await target.close();
  }

  await desk.step('the history holds that one and nothing from xterm', async () => {
    const ENTRY = "//*[@data-testid='dictation-entry']";
    // The page reads the history when it opens. The worker takes one dictation after the other,
    // so once the second one shows, the xterm one was decided before it.
    const entries = await until(async () => {
      await click(s, button('Meetings', SIDEBAR));
      await click(s, button('Dictation', SIDEBAR));
      return until(async () => {
        const found = await s.findAll(ENTRY);
        return found.length ? found : null;
      }, 'a dictation on the page', 5_000).catch(() => null);
    }, 'the kept dictation', 60_000);
    const texts = await Promise.all(entries.map((e) => e.text()));
    assert.equal(entries.length, 1, `history: ${JSON.stringify(texts)}`);
    assert.doesNotMatch(texts[0], /XTerm/i);
  });
  await desk.step('Quit from the tray', () => desk.quit());
});
