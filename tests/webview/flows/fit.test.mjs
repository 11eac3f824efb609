// What the real program shows fits where it is drawn, under one LANG (QUILL_WEBVIEW_LANG), in
// the fonts the desktop has: the voice bar's tooltips (the resting bar's two buttons, and the
// quick voice note's pill) and its words at the desktop's keyboard dialog lie whole inside the
// bar's window; at the main window's default size the live meeting's control row is one row of
// one-line controls; and a meeting's title in the list isn't cut short.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Desk, RETURNING_USER, button, click, endMeetingKept, startWorld, until, visible } from '../harness.mjs';
import { KEY } from '../webdriver.mjs';

const LANG = process.env.QUILL_WEBVIEW_LANG ?? 'en_US.UTF-8';
const LIVE = "//*[@data-testid='live-view']";
const NOTE = ['Control_L', 'Shift_L', 'j'];
const TITLE = 'Hiring panel debrief';

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.open(world, { settings: { ...RETURNING_USER, openNotepadOnRecord: false } });
  await desk.signIn();
  desk.engineChosen();
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

// A window's inner rectangle on the screen, asked of the shell by the main window's page.
async function rect(s, label) {
  return s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      const ask = (op) => window.__QUILL_INTERNALS__.invoke('plugin:window|' + op, { label: arguments[0] });
      Promise.all([ask('inner_position'), ask('inner_size'), ask('is_visible')]).then(
        ([p, z, v]) => done(v ? { x: p.x, y: p.y, width: z.width, height: z.height } : null), () => done(null));`,
    args: [label],
  });
}

// `script` run in the voice bar's page; the main window is the current one again after.
async function inBar(s, script) {
  await desk.window('voicebar');
  try {
    return await s.execute(script);
  } finally {
    await s.switchTo(desk.main);
  }
}

// An event from the main window's page, heard by every page that listens (the voice bar's too).
function emit(s, event, payload = null) {
  return s.call('POST', '/execute/async', {
    script: `const done = arguments[arguments.length - 1];
      window.__QUILL_INTERNALS__.invoke('plugin:event|emit', { event: arguments[0], payload: arguments[1] }).then(() => done(true), (e) => done(String(e)));`,
    args: [event, payload],
  });
}

// In the voice bar's page, while it shows `state`: the pill's and the hint's boxes against the
// window's, with their texts and whether each is whole; null while it shows another state.
async function barWords(s, state) {
  return inBar(s, `if (document.querySelector('[data-testid=voice-bar]')?.getAttribute('data-state') !== ${JSON.stringify(state)}) return null;
    const look = (id) => {
      const e = document.querySelector('[data-testid=' + id + ']');
      if (!e) return null;
      const r = e.getBoundingClientRect();
      return { text: e.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom,
        whole: e.scrollWidth <= e.clientWidth };
    };
    return { pill: look('voice-bar-pill'), text: look('voice-bar-text'), hint: look('voice-bar-hint'),
      width: innerWidth, height: innerHeight };`);
}

// In the voice bar's page: the hint's box against the window's, and whether its text is whole.
async function barHint(s) {
  await desk.window('voicebar');
  try {
    return await s.execute(`const hint = document.querySelector('[data-testid=voice-bar-hint]');
      if (!hint) return null;
      const r = hint.getBoundingClientRect();
      return { text: hint.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
        whole: hint.scrollWidth <= hint.clientWidth, width: innerWidth, height: innerHeight };`);
  } finally {
    await s.switchTo(desk.main);
  }
}

function inside(hint, what) {
  assert.ok(hint, `no tooltip for ${what}`);
  assert.ok(hint.top >= 0 && hint.bottom <= hint.height, `the tooltip of ${what} is cut at the top or bottom: ${JSON.stringify(hint)}`);
  assert.ok(hint.left >= 0 && hint.right <= hint.width && hint.whole, `the tooltip of ${what} is cut at a side: ${JSON.stringify(hint)}`);
}

test(`under LANG=${LANG} the voice bar's tooltips, the live control row and the list's titles fit`, async () => {
  const s = await desk.program({ lang: LANG });
  await desk.step('the voice models are set up', async () => {
    await until(() => /perf: engine_get .*loaded=true/.test(desk.logSinceStart()), 'the speech engine', 90_000);
    await until(async () => (await s.findAll("//*[@data-testid='voice-state']")).length === 0, 'no voice notice');
  });

  // The bar where it is now: it is placed at the bottom of the screen once shown, and again when
  // the pointer takes it to another display.
  const placed = async () => {
    const bar = await rect(s, 'voicebar');
    const screen = await s.execute('return [screen.width, screen.height]');
    return bar && bar.x >= 0 && bar.x + bar.width <= screen[0] && bar.y + bar.height <= screen[1] ? bar : null;
  };
  await desk.step("the resting bar's buttons each show a whole tooltip", async () => {
    for (const [name, dx, keys] of [
      ['Dictate', -16, 'Ctrl+Shift+Space'],
      ['Start meeting', 16, 'Ctrl+Shift+N'],
    ]) {
      // Over the resting bar its two buttons come; then over the button. Each move waits for what
      // it brings: the bar hears the pointer's last place, not every place it passed.
      let bar;
      let moves = 0;
      await until(async () => {
        bar = await placed();
        if (!bar) return false;
        // A pixel to one side and then the other, so each look is a move.
        await world.pointer(Math.round(bar.x + bar.width / 2) + ((moves += 1) % 2), bar.y + bar.height - 6);
        return inBar(s, "return !!document.querySelector('[data-testid=voice-bar-dictate]')");
      }, 'the buttons over the resting bar');
      const hint = await until(async () => {
        await world.pointer(Math.round(bar.x + bar.width / 2) + dx, bar.y + bar.height - 16);
        const h = await barHint(s);
        return h?.text === `${name} ${keys}` ? h : null;
      }, `the tooltip of ${name}`);
      inside(hint, name);
    }
    await world.pointer(10, 10);
  });

  // What the bar says at the first paste into a Wayland window, while the desktop's dialog asks,
  // and when the text could only be copied: each line whole, inside the bar's window. The states
  // come as the core sends them (the core's own comes back when the page says it is ready).
  await desk.step("the bar's words at the desktop's keyboard dialog and the copied notices fit", async () => {
    for (const [state, says] of [
      ['keyboard-ask', ['Allow remote interaction', 'Share']],
      ['copied', ['Ctrl+V']],
      ['copied-terminal', ['Ctrl+Shift+V']],
    ]) {
      assert.equal(await emit(s, 'voice-bar', state), true);
      const shown = await until(() => barWords(s, state), `the bar showing ${state}`);
      const inside = (box, what) => {
        assert.ok(box, `${state}: no ${what}`);
        assert.ok(box.left >= 0 && box.right <= shown.width && box.top >= 0 && box.bottom <= shown.height,
          `${state}: the ${what} is cut by the window's edge: ${JSON.stringify(shown)}`);
        assert.ok(box.whole, `${state}: the ${what} doesn't show whole: ${JSON.stringify(shown)}`);
      };
      inside(shown.pill, 'pill');
      inside(shown.text, 'sentence');
      for (const word of says) assert.ok(shown.text.text.includes(word), `${state} doesn't say "${word}": ${shown.text.text}`);
      if (state === 'keyboard-ask') inside(shown.hint, 'line above the pill');
    }
    // The core hears "ready" only from the bar's own page.
    await inBar(s, "window.__QUILL_INTERNALS__.emit('voice-bar-ready'); return true;");
    await until(async () => (await barWords(s, 'copied-terminal')) === null, "the bar's own state again");
  });

  await desk.step("the quick voice note's pill shows a whole tooltip", async () => {
    await until(() => desk.holdsShortcut('CommandOrControl+Shift+J'), 'the quick note shortcut');
    await world.keys(NOTE);
    const hint = await until(async () => {
      const bar = await placed();
      if (!bar) return null;
      await world.pointer(Math.round(bar.x + bar.width / 2), bar.y + bar.height - 14);
      const h = await barHint(s);
      return h?.text === 'Esc to cancel' ? h : null;
    }, 'the tooltip of the quick voice note');
    inside(hint, 'the quick voice note');
    await world.pointer(10, 10);
    await world.keys(NOTE);
    await until(
      async () => (await s.execute("return document.querySelector('[data-testid=home]')?.getAttribute('data-quick-note')")) === 'false',
      'the quick voice note to end',
    );
  });

  await desk.step('at the default size the control row of a live meeting is one row of one-line controls', async () => {
    assert.deepEqual(await s.execute('return [innerWidth, innerHeight]'), [960, 800]);
    await click(s, "//button[@data-tour='start-meeting']", 'Start meeting');
    await visible(s, LIVE);
    await visible(s, button('Open side panel', LIVE));
    const row = await s.execute(`const bar = document.querySelector('[data-testid=live-view] [role=toolbar]');
      return [...bar.children].map((c) => {
        const r = c.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(c).lineHeight) || parseFloat(getComputedStyle(c).fontSize) * 1.5;
        return { text: c.textContent.trim(), top: r.top, bottom: r.bottom, height: r.height, line };
      });`);
    // One row: every control starts above where the first of them to end ends.
    const end = Math.min(...row.map((c) => c.bottom));
    assert.ok(row.every((c) => c.top < end), `the controls are on more than one row: ${JSON.stringify(row)}`);
    for (const c of row) assert.ok(c.height < c.line * 1.6, `"${c.text}" takes more than one line: ${JSON.stringify(c)}`);
    for (const name of ['Live Answers', 'Turn on Cloud', 'Open side panel'])
      assert.ok(row.some((c) => c.text.includes(name)), `no "${name}" in the row: ${JSON.stringify(row)}`);
  });

  await desk.step(`a meeting called "${TITLE}" shows its whole title in the list`, async () => {
    // Typed over the whole title, as a user selects it and types: clearing the field first would
    // leave it, and the emptied field puts the old title back.
    const field = await visible(s, `${LIVE}//input[@aria-label='Title']`);
    await field.click();
    await s.chord(KEY.CONTROL, 'a');
    await field.type(`${TITLE}${KEY.ENTER}`);
    await until(async () => (await s.execute('return document.activeElement?.getAttribute("aria-label")')) !== 'Title', 'the title saved');
    await endMeetingKept(world, s);
    const shown = await until(
      () =>
        s.execute(`const b = [...document.querySelectorAll('[data-meeting] button')].find((e) => e.textContent === arguments[0]);
          return b ? { whole: b.scrollWidth <= b.clientWidth, width: b.clientWidth } : null;`, TITLE),
      'the meeting in the list',
    );
    assert.ok(shown.whole, `the title is cut short: ${JSON.stringify(shown)}`);
  });
  await desk.step('Quit from the tray', () => desk.quit());
});
