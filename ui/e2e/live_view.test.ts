// The live view of a meeting the real recorder records: the transcript follows the newest line
// while the user is at the bottom, stays where the user scrolled to otherwise, and "Jump to
// newest" goes back.
import { afterEach, describe, expect, it } from 'vitest';

import { type Host, type WindowPage, openWindow, screenshot, startHost, useBrowser } from './host';

const browser = useBrowser();

let host: Host;
let main: WindowPage;
afterEach(async () => {
  await main?.context.close();
  await host?.stop();
});

const USER = { userId: 'u1', email: 'ada@example.com', name: 'Ada' };

async function recording(settings: Record<string, unknown>) {
  host = await startHost({ capture: true, settings: { voiceOnboardingCompleted: true, openNotepadOnRecord: false, ...settings } });
  await host.answer('get_auth_state', true, JSON.stringify({ authenticated: true, user: USER, emailAccount: true }));
  main = await openWindow(browser(), host, 'main');
  // The sidebar shows once the settings are loaded: a start before then would go by the defaults.
  await main.page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  await main.page.getByRole('button', { name: 'Start meeting' }).click();
  const live = main.page.getByTestId('live-view');
  await live.waitFor();
  await expect.poll(async () => (await host.calls('get_note')).length).toBeGreaterThan(0);
  const id = (await host.calls('get_note'))[0].args.id as number;
  return { live, id };
}

describe('the live transcript', () => {
  // Each line a turn of its own: the two sides in turn, 30 s apart.
  const line = (id: number, n: number, text = `Line ${n} of the meeting.`) =>
    host.segment({ note_id: id, stream: n % 2 ? 'mic' : 'system', start_ms: n * 30_000, end_ms: n * 30_000 + 2_000, text });

  it('follows the newest line at the bottom, stays where the user scrolled to, and jumps back', async () => {
    const { live, id } = await recording({});
    const area = live.getByTestId('follow-area');
    const jump = live.getByTestId('jump-to-newest');
    // How far the area is from its bottom, and whether it has more than it shows.
    const fromBottom = () => area.evaluate((a) => a.scrollHeight - a.scrollTop - a.clientHeight);
    const ids: number[] = [];
    for (let n = 0; n < 40; n++) ids.push(await line(id, n));
    await live.getByText('Line 39 of the meeting.').waitFor();
    expect(await area.evaluate((a) => a.scrollHeight > a.clientHeight * 2)).toBe(true);
    await expect.poll(fromBottom).toBeLessThanOrEqual(24);
    expect(await jump.count()).toBe(0);

    // The user scrolls up: later lines, and a longer cleaned text of a line above what the user
    // reads, leave the first line seen where it was on the screen.
    await area.hover();
    await main.page.mouse.wheel(0, -900);
    await jump.waitFor();
    const seen = () =>
      area.evaluate((a) => {
        const top = a.getBoundingClientRect().top;
        const row = [...a.querySelectorAll('[data-row]')].find((r) => r.getBoundingClientRect().bottom > top)!;
        return { text: row.textContent, top: Math.round(row.getBoundingClientRect().top) };
      });
    const before = await seen();
    for (let n = 40; n < 45; n++) await line(id, n);
    await live.getByText('Line 44 of the meeting.').waitFor({ state: 'attached' });
    const firstSeen = Number(/Line (\d+)/.exec(before.text ?? '')![1]);
    await host.emit('segment_cleaned', { note_id: id, id: ids[firstSeen - 2], text: 'A much longer cleaned line. '.repeat(30) });
    await live.getByText(/A much longer cleaned line/).waitFor();
    expect(await seen()).toEqual(before);
    expect(await fromBottom()).toBeGreaterThan(24);
    await screenshot(main.page, 'live-scrolled-up');

    // Back to the newest, and following again.
    await jump.click();
    await expect.poll(fromBottom).toBeLessThanOrEqual(24);
    await expect.poll(() => jump.count()).toBe(0);
    await line(id, 45);
    await live.getByText('Line 45 of the meeting.').waitFor();
    await expect.poll(fromBottom).toBeLessThanOrEqual(24);
    expect(main.consoleErrors).toEqual([]);
  });
});

describe("the live view's End", () => {
  // The web view's own tooltip (a `title`) is taken down only at the pointer's next move: left on
  // End, it stayed over the search field that came in its place once the meeting had ended.
  it('shows its hint while pointed at, and the hint goes with the live view it ends', async () => {
    const { live } = await recording({});
    const end = live.getByRole('button', { name: 'End', exact: true });
    expect(await end.getAttribute('title')).toBeNull();
    const hint = main.page.getByRole('tooltip').filter({ hasText: 'End the recording' });
    await end.hover();
    await hint.waitFor();
    expect(await end.getAttribute('aria-describedby')).toBe(await hint.getAttribute('id'));
    // Pressed where it rests: the pointer stays where End was.
    await end.click();
    await main.page.getByRole('button', { name: 'Start meeting' }).waitFor();
    expect(await live.count()).toBe(0);
    expect(await main.page.getByText('End the recording').count()).toBe(0);
    expect(await main.page.locator('[title="End the recording"]').count()).toBe(0);
    expect(main.consoleErrors).toEqual([]);
  });
});
