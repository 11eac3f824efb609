// The real program after its guide, in one start: every sidebar page, the settings dialog's tabs
// (the shortcut sheet among them), the search box, a to-do added with a due word and completed
// that `quill --mcp` then lists with the AI-apps switch on, the quick to-do box whose window goes
// when it closes and comes back empty and working, what each page fetched, and Quit from the tray
// while nothing records.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Desk, button, click, servedPages, startWorld, until, visible } from '../harness.mjs';
import { callTool } from '../mcp.mjs';
import { KEY } from '../webdriver.mjs';

let world;
let desk;
before(async () => {
  world = await startWorld();
  desk = await Desk.open(world, { settings: { voiceOnboardingCompleted: true } });
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

const SIDEBAR = "//nav[@aria-label='Sidebar']";
const PAGES = [
  ['Meetings', 'notes'],
  ['To-dos', 'todos'],
  ['Dictation', 'dictation'],
  ['Knowledge', 'knowledge'],
  ['Dictionary & snippets', 'dictionary'],
];
const DIALOG = "//*[@data-testid='settings-dialog']";

async function openPage(s, label, id) {
  await click(s, button(label, SIDEBAR));
  await visible(s, `//section[@data-page='${id}']/h1[normalize-space()=${JSON.stringify(label)}]`);
}

test('pages, settings, search, a to-do seen by an AI app, and Quit from the tray', async () => {
  const s = await desk.program();
  await desk.step('the home page', () => visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]"));

  for (const [label, id] of PAGES) await desk.step(`the ${label} page`, () => openPage(s, label, id));

  const ROW = "//*[@data-testid='todo-row'][contains(normalize-space(), 'Send Ada the budget')]";
  await desk.step('a to-do with a due word', async () => {
    await openPage(s, 'To-dos', 'todos');
    const add = await visible(s, "//input[@data-testid='todo-add']");
    await add.type('Send Ada the budget tomorrow');
    await visible(s, "//*[@data-testid='todo-add-due'][normalize-space()='Tomorrow']");
    await add.type(KEY.ENTER);
    await visible(s, `${ROW}[contains(normalize-space(), 'Tomorrow')]`);
  });
  await desk.step('the to-do completed', async () => {
    await click(s, `${ROW}//input[@aria-label='Mark as done']`);
    await until(async () => (await s.findAll(`${ROW}//input[@aria-label='Mark as done']`)).length === 0, 'the to-do to be done');
  });
  // The quick to-do box from its shortcut: its web view is destroyed when it closes (gone from
  // the session's windows), and the box built again opens empty, as every open does, and adds.
  const QUICK = 'quicktodo';
  const quickTodoShown = async () => {
    for (const h of await s.handles()) {
      await s.switchTo(h);
      if ((await s.execute('return window.__QUILL_INTERNALS__.label')) === QUICK) return h;
    }
    return null;
  };
  // Gone from the session's windows. Not a count of them: the voice bar's window may come while
  // the box is open.
  const closedForGood = async () => {
    await until(async () => (await quickTodoShown()) === null, 'the quick to-do window to go');
    await s.switchTo(desk.main);
  };
  const INPUT = "//input[@data-testid='quick-todo-input']";
  const boxText = () => s.execute("return document.querySelector(\"[data-testid='quick-todo-input']\").value");
  const boxFocused = () =>
    until(
      async () => (await s.execute('return document.activeElement?.dataset?.testid ?? null')) === 'quick-todo-input',
      'the input to have the focus',
    );
  await desk.step('the quick to-do box opens, takes a draft and closes with Escape', async () => {
    await world.keys(['Control_L', 'Shift_L', 'y']);
    await until(quickTodoShown, 'the quick to-do window');
    await visible(s, INPUT);
    await boxFocused();
    await world.type('Water the plants');
    await until(async () => (await boxText()) === 'Water the plants', 'the draft in the box');
    await world.keys(['Escape']);
    await closedForGood();
  });
  await desk.step('the box built again opens empty and adds a to-do', async () => {
    await world.keys(['Control_L', 'Shift_L', 'y']);
    await until(quickTodoShown, 'the quick to-do window again');
    await visible(s, INPUT);
    assert.equal(await boxText(), '');
    await boxFocused();
    await world.type('Water the plants');
    await until(async () => (await boxText()) === 'Water the plants', 'the text in the box');
    await world.keys(['Return']);
    await closedForGood();
    await openPage(s, 'To-dos', 'todos');
    await visible(s, "//*[@data-testid='todo-row'][contains(normalize-space(), 'Water the plants')]");
  });
  await desk.step('the settings dialog', async () => {
    await click(s, button('Settings', SIDEBAR));
    await visible(s, DIALOG);
  });
  const tabs = [];
  for (const el of await s.findAll(`${DIALOG}//button[@role='tab']`)) tabs.push((await el.text()).trim());
  assert.ok(tabs.includes('Shortcuts') && tabs.includes('General') && tabs.length >= 9, `tabs: ${tabs}`);
  // The Shortcuts tab opens the shortcut sheet over the dialog: it comes after the others.
  for (const tab of tabs.filter((t) => t !== 'Shortcuts')) {
    await desk.step(`the settings tab ${tab}`, async () => {
      await click(s, `${DIALOG}//button[@role='tab'][normalize-space()=${JSON.stringify(tab)}]`);
      await until(async () => (await (await visible(s, DIALOG)).attribute('data-tab')) === tab, `the tab ${tab}`);
      const page = await visible(s, "//*[@data-testid='settings-page']");
      await until(async () => (await page.text()).trim().length > 0, `the ${tab} tab's content`);
      if (tab === 'AI apps') {
        const toggle = "//button[@role='switch'][@aria-label='Let AI apps read my meetings and tick off my to-dos']";
        await click(s, `${toggle}[@aria-checked='false']`);
        await visible(s, `${toggle}[@aria-checked='true']`);
        await until(() => desk.settings().aiAppsEnabled === true, 'the AI-apps switch to be stored');
      }
    });
  }
  const SHEET = "//*[@data-testid='shortcut-sheet']";
  await desk.step('the shortcut sheet lists the shortcuts', async () => {
    await click(s, `${DIALOG}//button[@role='tab'][normalize-space()='Shortcuts']`);
    const sheet = await visible(s, SHEET);
    await until(async () => /Start meeting/.test(await sheet.text()) && /Dictate/.test(await sheet.text()), 'the shortcut rows');
    await click(s, button('Close', SHEET));
    await until(async () => (await s.findAll(SHEET)).length === 0, 'the sheet to close');
  });
  await desk.step('the settings dialog closes', async () => {
    // The sheet's Close leaves the dialog with it or goes back to it.
    if ((await s.findAll(DIALOG)).length) await click(s, button('Close settings', DIALOG));
    await until(async () => (await s.findAll(DIALOG)).length === 0, 'the dialog to close');
  });

  await desk.step('the search box', async () => {
    await s.chord(KEY.CONTROL, 'k');
    const box = await visible(s, "//input[@aria-label='Search everything']");
    await box.type('budget');
    // The to-do added above is found.
    await visible(s, "//*[@role='dialog'][@aria-label='Search']//*[@role='option'][contains(normalize-space(), 'Send Ada the budget')]");
    await s.keys(KEY.ESCAPE);
    await until(async () => (await s.findAll("//*[@role='dialog'][@aria-label='Search']")).length === 0, 'the search box to close');
  });

  await desk.step('quill --mcp lists the done to-do', async () => {
    const done = await callTool(desk.home, 'list_todos', { status: 'done' });
    assert.ok(
      done.todos.some((t) => /Send Ada the budget/.test(JSON.stringify(t))),
      `list_todos: ${JSON.stringify(done)}`,
    );
  });
  // What each page fetched through the app's scheme, as its web view asked: every script and
  // stylesheet once; the voice bar only its own pieces; the main window none of an overlay's, and
  // an overlay not the main window's.
  await desk.step('each page fetched each piece once, and only its own window’s', () => {
    const pages = servedPages(desk.log());
    const name = (path) => path.replace(/^\/assets\/([^-.]+).*$/, '$1');
    const OVERLAY_ROOTS = ['VoiceBar', 'CallBanner', 'QuickTodo', 'PolishChanges'];
    assert.ok(pages.some((p) => p.label === 'main') && pages.some((p) => p.label === 'voicebar'), JSON.stringify(pages));
    assert.equal(pages.filter((p) => p.label === 'quicktodo').length, 2, 'a page for each build of the quick to-do box');
    for (const { label, files } of pages) {
      const pieces = files.filter((f) => /\.(js|css)$/.test(f));
      assert.deepEqual(pieces, [...new Set(pieces)], `${label} fetched a piece twice`);
      const names = pieces.map(name);
      if (label === 'voicebar') assert.deepEqual(names.filter((n) => !['index', 'VoiceBar', 'voiceBar'].includes(n)), [], 'the voice bar fetched more than its pieces');
      else if (label === 'main') assert.deepEqual(names.filter((n) => OVERLAY_ROOTS.includes(n)), [], 'the main window fetched an overlay');
      else assert.ok(!names.includes('App') && !names.includes('Home'), `${label} fetched the main window's pieces`);
    }
  });
  await desk.step('Quit from the tray while nothing records', async () => {
    const menu = await world.tray();
    assert.ok(menu.some((e) => e.label === 'Start meeting notes'), 'nothing records');
    await desk.quit();
  });
});
