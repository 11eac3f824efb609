import { defineConfig } from 'vitest/config';

// Pure rules as tables, in Node: no browser, no core; and the size budget of the build.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'budget/**/*.test.ts'],
    environment: 'node',
  },
});
