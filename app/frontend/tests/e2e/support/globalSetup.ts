import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { contentSecurityPolicy } from './csp';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

declare module 'vitest' {
  export interface ProvidedContext {
    distDir: string;
    globeHarnessDir: string;
    csp: string;
    screenshotDir: string;
  }
}

export default function setup(project: TestProject) {
  const dist = process.env.CORVANE_FRONTEND_DIST ?? join(frontend, 'dist');
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built front end in ${dist}`);
  const globeHarness = process.env.CORVANE_GLOBE_HARNESS_DIST ?? join(frontend, 'dist-globe-harness');
  if (!existsSync(join(globeHarness, 'index.html'))) throw new Error(`no built globe test page in ${globeHarness}`);
  const screenshotDir = join(process.env.CORVANE_TEST_OUTPUT ?? join(frontend, 'test-output'), 'screenshots');
  mkdirSync(screenshotDir, { recursive: true });
  project.provide('distDir', dist);
  project.provide('globeHarnessDir', globeHarness);
  project.provide('csp', contentSecurityPolicy());
  project.provide('screenshotDir', screenshotDir);
}
