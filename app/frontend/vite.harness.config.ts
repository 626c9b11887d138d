import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mergeConfig } from 'vite';
import app from './vite.config.ts';

const here = dirname(fileURLToPath(import.meta.url));

// The page that shows the globe alone for the browser tests: built on its
// own, never part of the bundle the app ships.
export default mergeConfig(app, {
  root: resolve(here, 'tests/e2e/globe-harness'),
  publicDir: false,
  build: {
    outDir: process.env.CORVANE_GLOBE_HARNESS_DIST ?? resolve(here, 'dist-globe-harness'),
  },
});
