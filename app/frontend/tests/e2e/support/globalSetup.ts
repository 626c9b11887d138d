import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { contentSecurityPolicy } from './csp';
import { serveDist } from './server';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

declare module 'vitest' {
  export interface ProvidedContext {
    baseUrl: string;
    screenshotDir: string;
  }
}

export default async function setup(project: TestProject) {
  const dist = process.env.CORVANE_FRONTEND_DIST ?? join(frontend, 'dist');
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built front end in ${dist}`);
  const screenshotDir = join(process.env.CORVANE_TEST_OUTPUT ?? join(frontend, 'test-output'), 'screenshots');
  mkdirSync(screenshotDir, { recursive: true });
  const server = await serveDist(dist, contentSecurityPolicy());
  project.provide('baseUrl', server.url);
  project.provide('screenshotDir', screenshotDir);
  return () => server.close();
}
