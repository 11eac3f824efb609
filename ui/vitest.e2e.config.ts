import { defineConfig } from 'vitest/config';

// Flows in headless Chromium against tests/support/ui_host (the real core on the headless
// shell). Each file starts its own host; ctest runs each file as a test of its own (ui/ui.cmake).
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    // A test's own bound is a backstop: every step waits at most 45 s (host.ts), so a flow that
    // stalls fails on the step it was waiting for, well before this.
    testTimeout: 180_000,
    hookTimeout: 90_000,
    fileParallelism: false,
    // A state the page reaches is waited for up to 30 s, not Vitest's 1 s: on two busy cores
    // the host's worker threads (a document read, a command) and the page itself can stall for
    // many seconds.
    expect: { poll: { timeout: 30_000 } },
  },
});
