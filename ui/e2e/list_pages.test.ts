// A list scrolled through and back lets go of what it read: the meetings list over a real store of
// 1,500 meetings, walked to its end and back to its top, holds a few pages again, not the store,
// and reads the pages it let go of again (the meetings in order, none twice) on the way down.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, frames, openWindow, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const COUNT = 1_500;
const MOST_DRAWN = 80;

describe('a long list scrolled back', () => {
  it('lets the pages far below go and reads them again', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.meetings(COUNT, FIXED_TIME.getTime() - 3_600_000);
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    const rows = page.locator('[data-meeting]');
    const scroller = page.locator('main');
    const list = page.getByTestId('meeting-rows');
    const title = (n: number) => page.getByRole('button', { name: new RegExp(`^[a-z]+ [a-z]+ sync #${n}$`) });
    const height = () => list.evaluate((el) => el.getBoundingClientRect().height);
    // Walks the list down to its end, a few screens at a time; the meetings drawn on the way, in
    // the order met. The oldest meeting drawn isn't the end yet: rows measured taller than their
    // estimate push it down again.
    const atEnd = async () =>
      (await title(0).count()) > 0 && (await scroller.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1));
    const walkDown = async () => {
      const met: number[] = [];
      for (let i = 0; i < 400 && !(await atEnd()); i++) {
        await scroller.evaluate((el) => el.scrollBy(0, 1_200));
        await frames(page);
        expect(await rows.count()).toBeLessThan(MOST_DRAWN);
        for (const id of await rows.evaluateAll((ms) => ms.map((m) => Number(m.getAttribute('data-meeting'))))) if (!met.includes(id)) met.push(id);
      }
      await title(0).waitFor();
      return met;
    };
    await title(COUNT - 1).waitFor();
    const first = await height();

    const down = await walkDown();
    const whole = await height();
    expect(whole).toBeGreaterThan(10 * first);

    await scroller.evaluate((el) => el.scrollTo(0, 0));
    await expect.poll(height).toBeLessThan(whole / 3);
    expect(await rows.count()).toBeLessThan(MOST_DRAWN);
    const before = (await host.calls('list_notes')).length;

    // Down again: the pages come back from the store.
    const again = await walkDown();
    // The meetings met on each walk (down to the oldest: walkDown waits for it), in the list's
    // order, none twice.
    for (const met of [down, again]) {
      expect(met.every((id, i) => i === 0 || id < met[i - 1])).toBe(true);
      expect(met.length).toBeGreaterThan(COUNT * 0.9);
    }
    expect((await host.calls('list_notes')).slice(before).filter((c) => typeof c.args.cursor === 'string').length).toBeGreaterThan(5);
    expect(main.consoleErrors).toEqual([]);
  });
});
