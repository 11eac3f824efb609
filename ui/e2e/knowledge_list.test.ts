// The Knowledge page over a real knowledge base of 250 documents: the page draws the rows on
// screen and a margin and reads further pages of the list as it scrolls.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';

import { DRAG_DROP_EVENT } from '../src/shell/drop';
import { type Host, type WindowPage, expectReadByCursors, openWindow, screenshot, scrollDown, startHost, until, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const COUNT = 250;
// Rows on the page at any moment: a screen of them and the margins, nowhere near the list.
const MOST_DRAWN = 80;

describe('a long list of documents', () => {
  it('draws what shows and reads more as it scrolls', async () => {
    host = await startHost({ kb: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    main = await openWindow(browser(), host, 'main');
    const page = main.page;
    const dir = join(host.home, 'documents');
    mkdirSync(dir, { recursive: true });
    const paths = Array.from({ length: COUNT }, (_, n) => {
      const path = join(dir, `doc-${n}.md`);
      writeFileSync(path, `# Part ${n}\n\nWords of document ${n}.\n`);
      return path;
    });
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Knowledge' }).click();
    await until(() => host.listens('main', DRAG_DROP_EVENT), 'the page to listen to drops');
    await host.post('/__test/drop', { kind: 'drop', paths, x: 300, y: 200 });
    const whole = async () => {
      const [ok, list] = await host.invoke<{ name: string; status: string }[]>('kb_list');
      expect(ok).toBe(true);
      return list;
    };
    await until(async () => (await whole()).filter((d) => d.status === 'ready').length === COUNT, 'every document to be indexed');
    const names = (await whole()).map((d) => d.name);

    const rows = page.locator('[role=row][data-doc]');
    await page.locator(`[data-doc="${names[0]}"]`).getByText('Ready', { exact: false }).waitFor();
    expect(await rows.count()).toBeLessThan(MOST_DRAWN);
    const paged = (await host.calls('kb_list')).filter((c) => c.window === 'main' && c.args.limit !== undefined);
    expect(paged.length).toBeGreaterThan(0);
    expect(paged.every((c) => typeof c.args.limit === 'number' && c.args.limit <= 100)).toBe(true);

    // Scrolled down a screen and a half at a time to the end: every document comes, a page at a
    // time, with never more than a window of them drawn.
    const last = names[names.length - 1];
    const seen = new Set<string>();
    await scrollDown(
      page,
      async () => {
        expect(await rows.count()).toBeLessThan(MOST_DRAWN);
        for (const n of await rows.evaluateAll((rs) => rs.map((r) => r.getAttribute('data-doc') ?? ''))) seen.add(n);
      },
      async () => seen.has(last),
      200,
    );
    expect(seen.has(last)).toBe(true);
    await expectReadByCursors(host, 'kb_list', COUNT);
    await screenshot(page, 'knowledge-list-end');
    expect(main.consoleErrors).toEqual([]);
  });
});
