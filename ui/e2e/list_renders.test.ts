// The meetings list draws a row again only when what the row shows changes: the page renders
// many times as the program starts (the voice, the sign-in, the settings, the to-dos, the
// projects read twice) and with every recording status, and a list that drew all its rows each
// time spent most of its start doing so. Seen through React's developer-tools hook, which every
// build of React calls after each commit: a row's element given new props is a row drawn again.
import { afterEach, describe, expect, it } from 'vitest';

import { FIXED_TIME, type Host, type WindowPage, frames, openWindow, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

// Counts, for each row element ([data-meeting]) on the page after a commit, the commits that gave
// it props other than those it had.
const COUNT_ROW_RENDERS = `
  window.__rows = { seen: 0, again: 0 };
  const props = new WeakMap();
  const look = (fiber) => {
    for (const stack = [fiber]; stack.length; ) {
      const f = stack.pop();
      if (!f) continue;
      const p = f.memoizedProps;
      if (f.tag === 5 && p && p['data-meeting'] !== undefined && f.stateNode) {
        const before = props.get(f.stateNode);
        if (before === undefined) window.__rows.seen++;
        else if (before !== p) window.__rows.again++;
        props.set(f.stateNode, p);
      }
      stack.push(f.sibling, f.child);
    }
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject() { return 1; },
    onScheduleFiberRoot() {},
    onCommitFiberRoot(_id, root) { look(root.current); },
    onPostCommitFiberRoot() {},
    onCommitFiberUnmount() {},
    checkDCE() {},
  };
`;

describe('the meetings list at start', () => {
  it('draws each row once while the page renders again around it', async () => {
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.meetings(300, FIXED_TIME.getTime() - 3_600_000);
    main = await openWindow(browser(), host, 'main', undefined, { init: COUNT_ROW_RENDERS });
    const page = main.page;
    const rows = () => page.evaluate(() => (window as unknown as { __rows: { seen: number; again: number } }).__rows);
    await page.locator('[data-meeting]').first().waitFor();
    // The start's reads are in: the to-dos (the badge), the projects (twice: at start and for
    // the list that came), the meeting in the preview.
    await page.getByTestId('todos-badge').waitFor();
    await expect.poll(async () => (await host.calls('list_projects')).length).toBeGreaterThanOrEqual(2);
    await frames(page);
    const drawn = await page.locator('[data-meeting]').count();
    expect((await rows()).seen).toBeGreaterThanOrEqual(drawn);
    // Each a new state of the Meetings page that no row shows.
    for (const ms of [1_000, 2_000, 3_000]) {
      await host.emit('notes_status', { ms, paused: false });
      await frames(page);
    }
    await page.mouse.move(300, 400);
    await frames(page);
    expect((await rows()).again).toBe(0);
  });

  it("greys a prepared meeting's Start while voice isn't there, and frees it once voice is, drawing no row again", async () => {
    const why = 'This build has no signing key for voice models';
    host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true } });
    await host.answer('get_auth_state', true, '{"authenticated":false}');
    await host.answer('get_voice_state', true, { status: 'unavailable', reason: why, retry: false });
    await host.meetings(50, FIXED_TIME.getTime() - 3_600_000);
    const [prepared] = await host.invoke('prepare_note', { title: 'Planning', plannedAt: FIXED_TIME.getTime() + 86_400_000 });
    expect(prepared).toBe(true);
    main = await openWindow(browser(), host, 'main', undefined, { init: COUNT_ROW_RENDERS });
    const page = main.page;
    const rows = () => page.evaluate(() => (window as unknown as { __rows: { seen: number; again: number } }).__rows);
    const start = page.locator('[data-meeting]', { hasText: 'Planning' }).getByRole('button', { name: 'Start', exact: true });
    await start.waitFor();
    await expect.poll(() => start.getAttribute('title')).toBe(`Voice isn't set up. ${why}.`);
    expect(await start.isDisabled()).toBe(true);
    await page.getByTestId('todos-badge').waitFor();
    await frames(page);
    const before = (await rows()).again;

    await host.answer('get_voice_state', true, { status: 'ready' });
    await host.emit('voice-status', 'ready');
    await expect.poll(() => start.isDisabled()).toBe(false);
    expect(await start.getAttribute('title')).toBeNull();
    expect(await page.getByRole('button', { name: 'Start meeting' }).isDisabled()).toBe(false);
    await frames(page);
    expect((await rows()).again).toBe(before);
  });
});
