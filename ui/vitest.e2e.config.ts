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
    // A state the page reaches is waited for up to 10 s, not Vitest's 1 s: on two busy cores
    // the host's worker threads (a document read, a command) can take longer than a second.
    expect: { poll: { timeout: 10_000 } },
  },
});
