// A meeting of 3,000 lines in the real store: its Transcript tab draws the turns on screen and a
// margin and is as tall from the start as the whole transcript, its search keeps the lines that
// hold its words (one far below what is drawn), and copying (the Copy transcript button, a
// selection from near the top to near the end) gives the text of every line between, drawn or not.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, frames, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const COUNT = 3_000;
// Line elements on the page at any moment: a screen of turns and the margins.
const MOST_DRAWN = 300;
// The word the search keeps, on three lines only.
const FOUND_ON = [10, 1_500, 2_900];
const text = (n: number) => `Line ${n} is about the plan${FOUND_ON.includes(n) ? ' and the marmalade' : ''}.`;

describe('a long transcript', () => {
  it('draws what shows, keeps a line far down in a search, and copies every line', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.answer('copy_text', true, null);
    // Two people, four lines each in turn, a line every 3 s.
    const lines = Array.from({ length: COUNT }, (_, n) => ({
      stream: Math.floor(n / 4) % 2 ? 'system' : 'mic',
      start_ms: n * 3_000,
      end_ms: n * 3_000 + 2_000,
      text: text(n),
    }));
    await host.note({ title: 'Long planning day', started_at: FIXED_TIME.getTime() - 3 * 3_600_000, duration_ms: COUNT * 3_000, lines });
    main = await openWindow(browser(), host, 'main', { width: 1100, height: 900 });
    const page = main.page;
    await page.getByRole('button', { name: 'Long planning day', exact: true }).click();
    await page.getByTestId('note-view').waitFor();
    // The transcript's height when it is first put on the page, before the rest of its lines are
    // grouped into turns: the scroll bar spans the whole transcript from the start.
    await page.evaluate(() => {
      const seen = { height: 0 };
      (window as unknown as { firstDrawn: typeof seen }).firstDrawn = seen;
      const observer = new MutationObserver(() => {
        const box = document.querySelector<HTMLElement>('[data-testid="transcript"]');
        if (!box) return;
        seen.height = box.offsetHeight;
        observer.disconnect();
      });
      observer.observe(document.body, { subtree: true, childList: true });
    });
    await page.getByRole('tab', { name: 'Transcript' }).click();
    const drawn = page.locator('[data-line]');
    await page.getByText(text(0)).waitFor();
    expect(await drawn.count()).toBeLessThan(MOST_DRAWN);
    const firstHeight = await page.evaluate(() => (window as unknown as { firstDrawn: { height: number } }).firstDrawn.height);
    const wholeHeight = await page.getByTestId('transcript').evaluate((el) => (el as HTMLElement).offsetHeight);
    expect(firstHeight).toBeGreaterThan(wholeHeight / 2);
    await screenshot(page, 'long-transcript');

    // The search keeps the lines that hold its words, the one far below among them.
    const search = page.getByLabel('Search transcript');
    await search.fill('marmalade');
    await expect.poll(() => drawn.count()).toBe(FOUND_ON.length);
    for (const n of FOUND_ON) await page.getByText(text(n)).waitFor();
    await page.getByRole('button', { name: 'Copy transcript' }).click();
    await expect.poll(async () => (await host.calls('copy_text')).length).toBe(1);
    expect(String((await host.calls('copy_text'))[0].args.text).match(/Line \d+ is/g)?.length).toBe(FOUND_ON.length);
    await search.fill('');

    // Copy transcript: the whole of it.
    await expect.poll(() => drawn.count()).toBeGreaterThan(FOUND_ON.length);
    await page.getByRole('button', { name: 'Copy transcript' }).click();
    await expect.poll(async () => (await host.calls('copy_text')).length).toBe(2);
    const whole = String((await host.calls('copy_text'))[1].args.text);
    for (const n of [0, 1_499, COUNT - 1]) expect(whole).toContain(text(n));
    expect(whole.match(/Line \d+ is/g)?.length).toBe(COUNT);

    // A selection from line 5 to line 2,990, made across the list as a drag or a shift-click
    // makes it: its start stays drawn while the list scrolls to its end.
    await page.evaluate(() => {
      const copied = { text: '' };
      (window as unknown as { copied: typeof copied }).copied = copied;
      window.addEventListener('copy', (e) => (copied.text = e.clipboardData?.getData('text/plain') ?? ''));
    });
    const textOf = (n: number) => page.locator(`[data-line="${n}"] [data-line-text]`);
    await textOf(5).evaluate((el) => document.getSelection()!.setBaseAndExtent(el.firstChild!, 0, el.firstChild!, 4));
    const scroller = page.locator('main');
    // To the end: a line drawn on the way may go again once the turns above it are measured.
    const atEnd = () => scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    for (let i = 0; i < 400 && !((await textOf(2_990).count()) > 0 && (await atEnd())); i++) {
      await scroller.evaluate((el) => el.scrollBy(0, 3_000));
      await frames(page);
    }
    await textOf(2_990).evaluate((el) => document.getSelection()!.extend(el.firstChild!, 'Line 2990'.length));
    expect(await drawn.count()).toBeLessThan(MOST_DRAWN);
    await page.keyboard.press('Control+c');
    const copied = await page.evaluate(() => (window as unknown as { copied: { text: string } }).copied.text);
    expect(copied.startsWith('Line 5 is about the plan.')).toBe(true);
    expect(copied.endsWith('Line 2990')).toBe(true);
    expect(copied).toContain(text(1_500));
    expect(copied.match(/Line \d+/g)?.length).toBe(2_990 - 5 + 1);
    expect(main.consoleErrors).toEqual([]);
  });
});
