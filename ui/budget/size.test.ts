// Size budget of the built interface: what a window loads before it shows anything, Brotli
// compressed as the table packs it, and what may be in it.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { describe, expect, it } from 'vitest';

const dist = process.env.QUILL_UI_DIST;
const report = process.env.QUILL_UI_REPORT;

const KB = 1000;
const MAIN_BUDGET = 400 * KB;
const OVERLAY_BUDGET = 120 * KB;
// The voice bar shows all day: its page is its own small script and the main stylesheet.
const VOICE_BAR_BUDGET = 20 * KB;
const TABLE_BUDGET = 2.5 * 1000 * KB;
// Pieces that must never be in a window's first load, by chunk name.
const LAZY = [/katex/i, /analytics/i, /^module$/, /Settings/, /Sheet$/, /^Tour$/, /^WhatsNew$/, /Page$/];
// The main window's views its first screen doesn't draw, by source file: each loads when first
// shown, wherever the build puts it.
const MAIN_LATER = [
  'src/meetings/NoteView.tsx',
  'src/meetings/LiveView.tsx',
  'src/settings-dialog/SettingsDialog.tsx',
  'src/settings-dialog/FeedbackSheet.tsx',
  'src/settings-dialog/AccountPrivacy.tsx',
  'src/search/SearchBox.tsx',
  'src/dictation/DictationPage.tsx',
  'src/dictation/DictionaryPage.tsx',
  'src/knowledge/KnowledgePage.tsx',
  'src/projects/ProjectPage.tsx',
  'src/todos/TodosPage.tsx',
  'src/onboarding/FirstRun.tsx',
  'src/onboarding/Tour.tsx',
  'src/onboarding/WhatsNew.tsx',
  'src/app/signin/SignInDialog.tsx',
];
// All the voice bar's page may load: the entry (with the quick to-do box's key keeper), the shell's
// script interface, the bar's view and its rules, and the bundler's own helpers.
const VOICE_BAR_MODULES = [
  'index.html',
  'src/index.css',
  'src/entry.tsx',
  'src/shell/index.ts',
  'src/shell/transport.ts',
  'src/common/shown.ts',
  'src/common/renderError.ts',
  'src/common/renderErrorNotice.ts',
  'src/overlays/earlyKeys.ts',
  'src/overlays/VoiceBar.ts',
  'src/overlays/voiceBarModel.ts',
  'src/pieces/voiceBar.ts',
  'src/pieces/loadingScreen.ts',
  'src/pieces/appName.ts',
];
const BUNDLER_HELPERS = /^\0?\s*(vite\/preload-helper|rolldown\/runtime)\.js$/;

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

// A module's path from the interface's folder ("src/entry.tsx"), or a package's own path.
const sourcePath = (module: string) => module.replace(/^.*?\/(src\/|index\.html$)/, '$1').replace(/^.*node_modules\//, '');

describe.skipIf(!dist || !report)('size budget', () => {
  const chunks = (JSON.parse(readFileSync(report!, 'utf8')) as { chunks: Record<string, Chunk> }).chunks;
  const entry = Object.entries(chunks).find(([, c]) => c.isEntry)![0];
  const piece = (name: string) => {
    const file = Object.keys(chunks).find((f) => chunks[f].name === name);
    expect(file, `${name} is a piece of the build`).toBeDefined();
    return file!;
  };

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

  const ROOTS = ['App', 'CallBanner', 'QuickTodo', 'PolishChanges', 'VoiceBar', 'reactRoot'];
  // What the entry asks for beside the root pieces, in every window but the voice bar.
  const early = chunks[entry].dynamicImports.filter((f) => !ROOTS.includes(chunks[f]?.name));

  // A window's first load: the entry, the root piece of its label (beside the view library's
  // root and what the entry asks for early, for every window but the voice bar; the main
  // window's with the home view, fetched once its loading screen is on the page), and what they
  // import.
  function firstLoad(root: string): Set<string> {
    const start = [entry, piece(root)];
    if (root !== 'VoiceBar') start.push(piece('reactRoot'), ...early);
    if (root === 'App') start.push(piece('Home'));
    return closure(start);
  }
  const modules = (load: Set<string>) => [...load].flatMap((f) => chunks[f]?.modules ?? []).map(sourcePath);
  const size = (set: Set<string>) => [...set].reduce((sum, f) => sum + brotli(f), 0);

  // Compressing at the highest level takes a while on a busy machine.
  it('keeps the main window’s first load under 400 KB, its later views out', { timeout: 60_000 }, () => {
    const load = firstLoad('App');
    expect(size(load)).toBeLessThan(MAIN_BUDGET);
    for (const file of load) {
      const name = chunks[file]?.name ?? file;
      for (const lazy of LAZY) expect(name, `${file} in the first load`).not.toMatch(lazy);
    }
    const loaded = modules(load);
    for (const later of MAIN_LATER) expect(loaded, `${later} in the first load`).not.toContain(later);
  });

  // Its first paint waits for one round of fetches after the entry, not one per level of imports.
  it('asks for all the main window needs to paint together with the root pieces', () => {
    const needed = closure([piece('App'), piece('reactRoot')]);
    const asked = new Set([entry, piece('App'), piece('reactRoot'), ...early]);
    const late = [...needed].filter((f) => f.endsWith('.js') && !asked.has(f));
    expect(late, 'chunks asked for only once their importer is read').toEqual([]);
  });

  it.each(['CallBanner', 'QuickTodo', 'PolishChanges'])(
    'keeps the %s overlay’s first load under 120 KB',
    (root) => {
      const load = firstLoad(root);
      expect(size(load)).toBeLessThan(OVERLAY_BUDGET);
      expect([...load].some((f) => chunks[f]?.name === 'App')).toBe(false);
    },
  );

  it('loads in the voice bar only what the pill draws, under 20 KB', () => {
    const load = firstLoad('VoiceBar');
    const extra = modules(load).filter((m) => !VOICE_BAR_MODULES.includes(m) && !BUNDLER_HELPERS.test(m));
    expect(extra, 'modules the voice bar does not draw with').toEqual([]);
    expect(size(load)).toBeLessThan(VOICE_BAR_BUDGET);
  });

  it('keeps the packed table under 2.5 MB', { timeout: 60_000 }, () => {
    const total = files(dist!).reduce((sum, f) => sum + brotli(f), 0);
    expect(total).toBeLessThan(TABLE_BUDGET);
  });
});
