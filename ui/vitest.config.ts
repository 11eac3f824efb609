import { defineConfig } from 'vitest/config';

// Pure rules as tables, in Node: no browser, no core.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
