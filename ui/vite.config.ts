import { writeFileSync } from 'node:fs';

import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { type Plugin, defineConfig } from 'vite';

// Which file loads which (static imports, dynamic imports, stylesheets), written beside the
// build for the size test; nothing of it goes into the packed table.
function loadReport(): Plugin {
  return {
    name: 'quill-load-report',
    apply: 'build',
    generateBundle(_, bundle) {
      const path = process.env.QUILL_UI_REPORT;
      if (!path) return;
      const chunks: Record<string, unknown> = {};
      for (const [file, item] of Object.entries(bundle)) {
        if (item.type !== 'chunk') continue;
        chunks[file] = {
          name: item.name,
          isEntry: item.isEntry,
          imports: item.imports,
          dynamicImports: item.dynamicImports,
          css: [...(item.viteMetadata?.importedCss ?? [])],
          modules: Object.keys(item.modules),
        };
      }
      writeFileSync(path, JSON.stringify({ chunks }, null, 2));
    },
  };
}

// The formula typesetter's style sheet names three font formats; the web views all read WOFF2,
// so only those fonts are packed.
function mathFontsWoff2(): Plugin {
  return {
    name: 'quill-math-fonts-woff2',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]katex[\\/].*\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, '');
    },
  };
}

// React's own module and the CommonJS wrappers the bundler makes of it.
const REACT_MODULE = /[\\/]node_modules[\\/]react[\\/](index|cjs[\\/]react\.production)\.js/;

// The interface is served from the app's own origin inside the program; every file name under
// /assets/ carries its content hash. The development server (port 5173) serves only debug
// builds started with QUILL_DEV_SERVER=1.
export default defineConfig({
  plugins: [react(), tailwindcss(), loadReport(), mathFontsWoff2()],
  base: '/',
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: process.env.QUILL_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // No module preloads: the web views keep no memory cache (the pages come from memory through
    // the app's own scheme), so a piece fetched by a preload link was fetched again when imported
    // and each window asked for every piece it loads twice, with a console warning for each.
    // Without them a piece's own imports are asked for once it has been read, from the packed
    // table, once; the entry asks for the first screen's small imports beside the root pieces.
    modulePreload: false,
    assetsInlineLimit: 0,
    // The largest piece, the analytics client (loaded only where analytics is on), minifies to
    // about 430 KB with esbuild; a piece past this means something new grew large.
    chunkSizeWarningLimit: 460,
    reportCompressedSize: false,
    // The style sheets are minified by lightningcss, for the web views' engine like Tailwind's own
    // pass: esbuild's minifier drops some of the -webkit- forms that pass writes for WebKit.
    cssMinify: 'lightningcss',
    rollupOptions: {
      output: {
        // React is CommonJS, and the bundler's small helpers for it would be a piece of their
        // own, asked for only once React's piece had been read: they go into React's piece,
        // which the entry asks for beside the root pieces (entry.tsx).
        manualChunks(id) {
          if (id === '\0commonjsHelpers.js' || REACT_MODULE.test(id)) return 'react';
          return undefined;
        },
      },
    },
  },
});
