import { defineConfig } from 'vitest/config';

// Pure modules, in Node.
export default defineConfig({
  define: {
    __CORVANE_WEBSITE_URL__: JSON.stringify('https://corvane.test'),
    __CORVANE_API_BASE_URL__: JSON.stringify('https://api.corvane.test'),
  },
  test: {
    include: ['tests/**/*.test.ts'],
    exclude: ['tests/e2e/**', 'node_modules/**'],
    environment: 'node',
  },
});
