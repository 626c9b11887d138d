import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// The built bundle in Chromium against the fake bridge. A browser per test
// file; files run side by side, one per two cores, at most four.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    globalSetup: ['tests/e2e/support/globalSetup.ts'],
    environment: 'node',
    pool: 'forks',
    maxWorkers: Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2))),
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
