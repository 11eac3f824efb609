// Every window loads only its own pieces; the voice bar takes the main window's configuration;
// an overlay is held to its access list.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { type Host, type WindowPage, openWindow, startHost, useBrowser } from './host';

const browser = useBrowser();
let host: Host;
const windows: Record<string, WindowPage> = {};

beforeAll(async () => {
  host = await startHost();
  windows.main = await openWindow(browser(), host, 'main');
  await windows.main.page.getByTestId('home').waitFor();
  for (const label of ['voicebar', 'callbanner', 'quicktodo', 'polishchanges'])
    windows[label] = await openWindow(browser(), host, label);
});
afterAll(async () => {
  for (const w of Object.values(windows)) await w.context.close();
  await host.stop();
});

const root: Record<string, string> = {
  main: 'App',
  voicebar: 'VoiceBar',
  callbanner: 'CallBanner',
  quicktodo: 'QuickTodo',
  polishchanges: 'PolishChanges',
};

describe('pieces', () => {
  it.each(Object.keys(root))('%s loads its root piece and no other', async (label) => {
    const w = windows[label];
    await expect.poll(() => w.scripts.some((s) => s.startsWith(`${root[label]}-`))).toBe(true);
    for (const [other, piece] of Object.entries(root))
      if (other !== label) expect(w.scripts.filter((s) => s.startsWith(`${piece}-`))).toEqual([]);
    expect(w.consoleErrors).toEqual([]);
  });

  it('only the main window logs its first paint', async () => {
    await expect
      .poll(async () => (await host.get<string>('/__test/log')).split('perf: launch_ui first_paint').length - 1)
      .toBe(1);
    const calls = await host.calls('log_startup');
    expect(calls.filter((c) => c.args.step === 'first paint').map((c) => c.window)).toEqual(['main']);
  });
});

describe('the voice bar', () => {
  it('shows the keys the main window sends, and follows Cloud', async () => {
    const bar = windows.voicebar.page;
    await host.emit('voice-bar', 'idle', 'voicebar');
    await host.emit('voice-bar-hover', true, 'voicebar');
    await bar.getByTestId('voice-bar-dictate').hover();
    await expect.poll(() => bar.getByTestId('voice-bar-hint').textContent()).toBe('Dictate Ctrl+Shift+Space');
    await bar.getByTestId('voice-bar-start').hover();
    await expect.poll(() => bar.getByTestId('voice-bar-hint').textContent()).toMatch(/^Start meeting/);
    // The hint is the buttons' one tooltip: none carries a title for the web view to show as well.
    expect(await bar.locator('[title]').count()).toBe(0);
    await host.emit('voice-bar', 'recording', 'voicebar');
    await bar.getByTestId('voice-bar-pill').waitFor();
    expect(await bar.getByTestId('voice-bar-hint').count()).toBe(0);
    await host.emit('cloud-changed', { enabled: false });
    await expect.poll(() => bar.getByTestId('voice-bar-hint').textContent()).toBe('Local');
  });
});

describe('access lists', () => {
  it('refuses an overlay a command its list lacks', async () => {
    const answer = await windows.quicktodo.page.evaluate(async () => {
      const r = await fetch('/ipc/open_url', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quill-Window': 'quicktodo' },
        body: JSON.stringify({ url: 'https://example.com' }),
      });
      return r.json();
    });
    expect(answer).toEqual({ ok: false, value: 'Command open_url not allowed by ACL' });
  });
});
