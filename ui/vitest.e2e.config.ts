import { defineConfig } from 'vitest/config';

// Flows in headless Chromium against tests/support/ui_host (the real core on the headless
// shell). Each file starts its own host; files run one after another to keep two cores calm.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
