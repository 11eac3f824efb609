// The Dictation page over a real history of 600 dictations (a knowledge host's history file):
// the page draws the entries on screen and a margin, reads further pages as the list scrolls,
// and searches the whole history in the store.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, expectReadByCursors, openWindow, screenshot, scrollDown, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const COUNT = 600;
const HOUR = 3_600_000;
// Entries on the page at any moment: a screen of them and the margins, nowhere near the history.
const MOST_DRAWN = 80;

describe('a long dictation history', () => {
  it('draws what shows, reads more as it scrolls and searches the whole history', async () => {
    host = await startHost({ kb: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    // Number 0 is the newest, one an hour before the other.
    for (let n = 0; n < COUNT; n++) await host.dictation(`dictation number ${n}`, FIXED_TIME.getTime() - n * HOUR);
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Dictation', exact: true }).click();
    const entries = page.getByTestId('dictation-entry');
    const texts = async () => (await entries.locator('p').allTextContents()).map((t) => t.trim());
    await expect.poll(async () => (await texts())[0]).toBe('dictation number 0');
    expect(await entries.count()).toBeLessThan(MOST_DRAWN);
    // The start checklist's count asks for one row at an offset, as before.
    const firstReads = (await host.calls('list_dictation_history')).filter((c) => c.args.offset === undefined);
    expect(firstReads.length).toBeGreaterThan(0);
    expect(firstReads.every((c) => c.args.cursor === null && typeof c.args.limit === 'number' && c.args.limit <= 100)).toBe(true);

    // The search runs in the store: dictations far down the list, none of them read yet.
    await page.getByLabel('Search dictations').fill('number 42');
    const found = ['dictation number 42', ...Array.from({ length: 10 }, (_, i) => `dictation number ${420 + i}`)];
    await expect.poll(texts).toEqual(found);
    await page.getByLabel('Search dictations').fill('');
    await expect.poll(async () => (await texts())[0]).toBe('dictation number 0');

    // Scrolled down a screen and a half at a time to the end: every dictation comes, a page at a
    // time, with never more than a window of them drawn.
    const seen = new Set<string>();
    const oldest = `dictation number ${COUNT - 1}`;
    await scrollDown(
      page,
      async () => {
        expect(await entries.count()).toBeLessThan(MOST_DRAWN);
        for (const t of await texts()) seen.add(t);
      },
      async () => seen.has(oldest),
    );
    expect(seen.has(oldest)).toBe(true);
    expect(seen.size).toBeGreaterThan(COUNT / 2);
    await expectReadByCursors(host, 'list_dictation_history', COUNT);
    await screenshot(page, 'dictation-history-end');
    expect(main.consoleErrors).toEqual([]);
  });
});
