import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The interface is served from the app's own origin inside the program; every file name under
// /assets/ carries its content hash. The development server (port 5173) serves only debug
// builds started with QUILL_DEV_SERVER=1.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: process.env.QUILL_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // The policy allows no inline script; modern web views preload modules themselves.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 400,
    reportCompressedSize: false,
  },
});
