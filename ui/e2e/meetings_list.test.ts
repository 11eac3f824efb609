// The meetings list over a real store of 1,500 meetings: the page draws the rows on screen and a
// margin, reads further pages as the list scrolls, searches the whole store, and keeps its day
// groups and keyboard focus while rows come and go.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, expectReadByCursors, frames, openWindow, screenshot, scrollDown, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const COUNT = 1_500;
// Rows on the page at any moment: a screen of them and the margins, nowhere near the store.
const MOST_DRAWN = 80;

describe('a long meetings list', () => {
  it('draws what shows, reads more as it scrolls, searches the whole store and keeps the focus', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.meetings(COUNT, FIXED_TIME.getTime() - 3_600_000);
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    const rows = page.locator('[data-meeting]');
    const scroller = page.locator('main');
    // A meeting's title button (its project picker's name holds the title too).
    const title = (n: number) => page.getByRole('button', { name: new RegExp(`^[a-z]+ [a-z]+ sync #${n}$`) });
    await title(COUNT - 1).waitFor();
    expect(await page.getByTestId('day-group').first().textContent()).toBe('Today');
    expect(await rows.count()).toBeLessThan(MOST_DRAWN);
    const firstPages = (await host.calls('list_notes')).filter((c) => c.args.limit !== 1);
    expect(firstPages.every((c) => typeof c.args.limit === 'number' && c.args.limit <= 100)).toBe(true);

    // At start the to-dos are read only for the badge and the meeting in the preview, never whole;
    // the To-dos page reads them whole once opened.
    await page.getByTestId('todos-badge').waitFor();
    const todoReads = (await host.calls('list_todos')).filter((c) => c.window === 'main');
    expect(todoReads.length).toBeGreaterThan(0);
    expect(todoReads.every((c) => typeof c.args.limit === 'number')).toBe(true);
    const [ok, whole] = await host.invoke<{ owner: string; status: string; due_date: string | null }[]>('list_todos');
    expect(ok).toBe(true);
    const today = '2026-03-02';
    const due = whole.filter((t) => t.status === 'open' && t.owner === 'me' && t.due_date !== null && t.due_date <= today).length;
    expect(due).toBeGreaterThan(0);
    await expect.poll(() => page.getByTestId('todos-badge').textContent()).toBe(String(due));
    const before = (await host.calls('list_todos')).length;

    // The search runs in the store: meetings far down the list, none of them read yet.
    await page.getByLabel('Search notes').fill('sync #42');
    const found = Array.from({ length: 10 }, (_, i) => `sync #${429 - i}`).concat('sync #42');
    await expect
      .poll(async () => (await rows.getByRole('button', { name: /^[a-z]+ [a-z]+ sync #\d+$/ }).allTextContents()).map((t) => t.replace(/^.* (sync #\d+)$/, '$1')))
      .toEqual(found);
    await page.getByLabel('Search notes').fill('sync #99999');
    await page.getByText('No notes match "sync #99999".').waitFor();
    await page.getByLabel('Search notes').fill('');
    await title(COUNT - 1).waitFor();

    // Scrolled down a screen and a half at a time to the end: every meeting comes, a page at a
    // time, and the day headings come in the list's order, each once.
    const headings: string[] = await page.getByTestId('day-group').allTextContents();
    expect(headings.slice(0, 2)).toEqual(['Today', 'Yesterday']);
    const seen = new Set<number>();
    await scrollDown(
      page,
      async () => {
        expect(await rows.count()).toBeLessThan(MOST_DRAWN);
        for (const id of await rows.evaluateAll((ms) => ms.map((m) => Number(m.getAttribute('data-meeting'))))) seen.add(id);
        for (const h of await page.getByTestId('day-group').allTextContents()) if (!headings.includes(h)) headings.push(h);
      },
      async () => (await title(0).count()) > 0,
    );
    await title(0).waitFor();
    // The days before yesterday by their weekday, then months, newest first.
    const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
    const days = headings.slice(2).filter((h) => WEEKDAYS.includes(h));
    expect(days.length).toBeGreaterThan(0);
    expect(headings.slice(2, 2 + days.length)).toEqual(days);
    const months = headings.slice(2 + days.length).map((h) => new Date(`1 ${h}`).getTime());
    expect(months.length).toBeGreaterThan(2);
    expect(months.every((m, i) => !Number.isNaN(m) && (i === 0 || m < months[i - 1]))).toBe(true);
    expect(seen.size).toBeGreaterThan(100);
    await expectReadByCursors(host, 'list_notes', COUNT);
    await screenshot(page, 'meetings-list-end');

    // Back at the top, Tab walks the rows past the ones first drawn: each focused title is on
    // screen and still focused once the rows around it have changed.
    await scroller.evaluate((el) => el.scrollTo(0, 0));
    await title(COUNT - 1).focus();
    for (let i = 0; i < 70; i++) await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const at = document.activeElement!.getBoundingClientRect();
      return { id: Number(document.activeElement?.closest('[data-meeting]')?.getAttribute('data-meeting')), top: at.top, bottom: at.bottom };
    });
    expect(focused.id).toBeLessThan(COUNT - 30);
    expect(focused.top).toBeGreaterThanOrEqual(0);
    expect(focused.bottom).toBeLessThanOrEqual(800);
    // Scrolled away with the pointer, the focused row stays drawn and focused.
    await scroller.evaluate((el) => el.scrollTo(0, 0));
    await frames(page);
    expect(await page.evaluate(() => document.activeElement?.closest('[data-meeting]')?.getAttribute('data-meeting'))).toBe(String(focused.id));

    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'To-dos' }).click();
    await expect.poll(async () => (await host.calls('list_todos')).slice(before).some((c) => c.window === 'main' && c.args.limit === undefined)).toBe(true);
    expect(main.consoleErrors).toEqual([]);
  });
});
