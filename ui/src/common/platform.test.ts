// The interface's texts name Linux places: no page says where something is on another system.
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

import { expect, it } from 'vitest';

const SRC = fileURLToPath(new URL('..', import.meta.url));

// Places and devices of another system, as its texts write them.
const FOREIGN =
  /this Mac\b|\bmacOS\b|\bMac OS\b|System Settings|System Preferences|\bFinder\b|\bDock\b|Login Items|Privacy (?:&|&amp;) Security|Screen Recording|Full Disk Access|Launchpad|Spotlight|Mission Control|[⌘⌥]/;

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !e.name.endsWith('.test.ts') ? [path] : [];
  });
}

it('names no place of another system', () => {
  const found = sources(SRC).flatMap((path) =>
    readFileSync(path, 'utf8')
      .split('\n')
      .map((line, i) => [`${relative(SRC, path)}:${i + 1}`, line] as const)
      .filter(([, line]) => FOREIGN.test(line))
      .map(([where, line]) => `${where}: ${line.trim()}`),
  );
  expect(found).toEqual([]);
});
