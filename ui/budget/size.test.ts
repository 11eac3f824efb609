// Size budget of the built interface: what a window loads before it shows anything, Brotli
// compressed as the table packs it.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { describe, expect, it } from 'vitest';

const dist = process.env.QUILL_UI_DIST;
const report = process.env.QUILL_UI_REPORT;

const KB = 1000;
const MAIN_BUDGET = 400 * KB;
const OVERLAY_BUDGET = 120 * KB;
const TABLE_BUDGET = 2.5 * 1000 * KB;
// What must never be in a window's first load.
const LAZY = [/katex/i, /analytics/i, /^module$/, /Settings/, /Sheet$/, /^Tour$/, /^WhatsNew$/, /Page$/];

interface Chunk {
  name: string;
  isEntry: boolean;
  imports: string[];
  dynamicImports: string[];
  css: string[];
  modules: string[];
}

const compressed = new Map<string, number>();
const brotli = (file: string) => {
  let n = compressed.get(file);
  if (n === undefined) {
    n = brotliCompressSync(readFileSync(join(dist!, file)), {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
    }).length;
    compressed.set(file, n);
  }
  return n;
};

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? files(p) : [relative(dist!, p)];
  });
}

describe.skipIf(!dist || !report)('size budget', () => {
  const chunks = (JSON.parse(readFileSync(report!, 'utf8')) as { chunks: Record<string, Chunk> }).chunks;
  const entry = Object.entries(chunks).find(([, c]) => c.isEntry)![0];

  // A chunk with everything it imports statically, and their stylesheets.
  function closure(start: string[], into = new Set<string>()): Set<string> {
    for (const file of start) {
      if (into.has(file)) continue;
      into.add(file);
      const c = chunks[file];
      if (!c) continue;
      c.css.forEach((css) => into.add(css));
      closure(c.imports, into);
    }
    return into;
  }

  // A window's first load: the entry, the root piece of its label, and what they import.
  function firstLoad(root: string): Set<string> {
    const rootFile = chunks[entry].dynamicImports.find((f) => chunks[f]?.name === root);
    expect(rootFile, `${root} is a piece the entry loads`).toBeDefined();
    return closure([entry, rootFile!]);
  }

  const size = (set: Set<string>) => [...set].reduce((sum, f) => sum + brotli(f), 0);

  // Compressing at the highest level takes a while on a busy machine.
  it('keeps the main window’s first load under 400 KB', { timeout: 60_000 }, () => {
    const load = firstLoad('App');
    expect(size(load)).toBeLessThan(MAIN_BUDGET);
    for (const file of load) {
      const name = chunks[file]?.name ?? file;
      for (const lazy of LAZY) expect(name, `${file} in the first load`).not.toMatch(lazy);
    }
  });

  it.each(['VoiceBar', 'CallBanner', 'QuickTodo', 'PolishChanges'])(
    'keeps the %s overlay’s first load under 120 KB',
    (root) => {
      const load = firstLoad(root);
      expect(size(load)).toBeLessThan(OVERLAY_BUDGET);
      expect([...load].some((f) => chunks[f]?.name === 'App')).toBe(false);
    },
  );

  it('keeps the packed table under 2.5 MB', { timeout: 60_000 }, () => {
    const total = files(dist!).reduce((sum, f) => sum + brotli(f), 0);
    expect(total).toBeLessThan(TABLE_BUDGET);
  });
});
