// Every tray item answers a new user, in a build that doesn't check for updates (no signing key)
// and on a desktop that has a browser but no mail application. "Check for updates…" chosen the
// moment the tray shows, before the page has loaded, says that this build can't update (it only
// brought the window forward: the page wasn't listening yet). "Send feedback…" offers the address
// to copy, and no browser opens an empty page for the mail link.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, button, click, startWorld, text, until, visible } from '../harness.mjs';

let world;
let desk;
before(async () => {
  world = await startWorld();
  desk = await Desk.open(world);
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

test('the tray answers at once, and feedback offers its address where no mail app is set up', async () => {
  // A browser that notes each address it is given: xdg-open hands it whatever no other program
  // takes (a mail link, when no mail application is set up).
  const bin = join(desk.home, 'bin');
  const opened = join(desk.home, 'browser-opened');
  mkdirSync(bin);
  writeFileSync(join(bin, 'x-www-browser'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  chmodSync(join(bin, 'x-www-browser'), 0o755);
  const started = desk.program({ lang: 'de_DE.UTF-8', env: { PATH: `${bin}:${process.env.PATH}` } });
  // Chosen as soon as the tray lists it, while the window's page is still loading.
  await until(async () => {
    try {
      return (await world.tray()).some((e) => e.label === 'Check for updates…');
    } catch {
      return false;
    }
  }, 'the tray menu', 60_000);
  await world.clickTray('Check for updates…');
  const s = await started;

  await desk.step('Check for updates says this build can update nothing', async () => {
    await visible(s, text("Updates aren't available. This build has no signing key for updates."), 'the notice');
  });

  await desk.step('Send feedback offers the address, and no browser opens', async () => {
    await world.clickTray('Send feedback…');
    await visible(s, text('No mail app is set up. Write to support@larkwell.app.'), 'the notice with the address');
    await click(s, button('Copy address'));
    await visible(s, text('Copied.'), 'the copy notice');
    assert.ok(!existsSync(opened), 'a browser was given the mail link');
  });
});
