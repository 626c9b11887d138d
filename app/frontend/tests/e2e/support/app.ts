import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { installFakeBridge, type CallRecord, type FakeAnswer, type FakeScript } from './fakeBridge';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// The page's clock starts here, paused; tests move it on.
const START_TIME = new Date('2025-03-01T10:00:00Z').getTime();
export const SPLASH_MS = 1800;

export interface AppOptions {
  answers?: FakeScript;
  storage?: Record<string, string>;
  locale?: string;
  startHidden?: boolean;
  // Run before the page's scripts, after the fake bridge is installed.
  initScript?: string;
  // Run the splash out and wait for the first screen (default true).
  boot?: boolean;
  // Page errors the test provokes on purpose.
  allowPageErrors?: boolean;
}

function isLoopback(url: URL): boolean {
  return /^127\.\d+\.\d+\.\d+$/.test(url.hostname) || url.hostname === 'localhost' || url.hostname === '[::1]';
}

export class App {
  readonly calls: CallRecord[] = [];
  private waiters: Array<() => void> = [];
  readonly aborted: string[] = [];
  readonly pageErrors: Error[] = [];

  private constructor(
    readonly context: BrowserContext,
    readonly page: Page,
    private readonly profile: string,
    private readonly options: AppOptions,
  ) {}

  static async open(options: AppOptions = {}): Promise<App> {
    const profile = mkdtempSync(join(tmpdir(), 'corvane-fe-'));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      args: CHROMIUM_ARGS,
      viewport: { width: 420, height: 680 },
      locale: options.locale ?? 'en-US',
      serviceWorkers: 'block',
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const app = new App(context, page, profile, options);
    await app.prepare();
    return app;
  }

  private async prepare(): Promise<void> {
    const { context, page, options } = this;
    page.on('pageerror', (e) => this.pageErrors.push(e));
    await context.route(
      (url) => !isLoopback(url),
      (route) => {
        this.aborted.push(route.request().url());
        return route.abort();
      },
    );
    await context.exposeBinding('__bridgeLog', (_source, record: CallRecord) => {
      this.calls.push(record);
      for (const wake of this.waiters.splice(0)) wake();
    });
    await context.addInitScript(installFakeBridge, { answers: options.answers ?? {}, startHidden: options.startHidden });
    if (options.initScript) await context.addInitScript(options.initScript);
    await context.clock.install({ time: START_TIME });
    await context.clock.pauseAt(START_TIME + 1000);
    const baseUrl = inject('baseUrl');
    if (options.storage) {
      // Storage belongs to the origin: seed it from a page of the same origin.
      await page.goto(`${baseUrl}/__seed`);
      await page.evaluate((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, options.storage);
    }
    await page.goto(`${baseUrl}/`);
    if (options.boot ?? true) {
      await this.waitForCall('get_auth_status');
      await this.runFor(SPLASH_MS);
    }
  }

  async signIn(email: string, password: string): Promise<void> {
    await this.page.getByPlaceholder('you@example.com').fill(email);
    await this.page.getByPlaceholder('Enter your password').fill(password);
    await this.page.getByRole('button', { name: 'Sign In' }).click();
  }

  invokes(name: string): unknown[] {
    return this.calls.filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);
  }

  windowOps(): string[] {
    return this.calls.filter((c) => c.kind === 'window').map((c) => c.name);
  }

  // Resolves once the page has made `count` calls of `name`.
  async waitForCall(name: string, count = 1, kind: CallRecord['kind'] = 'invoke'): Promise<void> {
    const done = () => this.calls.filter((c) => c.kind === kind && c.name === name).length >= count;
    while (!done()) {
      await new Promise<void>((wake) => this.waiters.push(wake));
    }
  }

  // Lets the page finish what it started (renders, effects, the calls
  // they make) and waits until those calls have reached the log: a call
  // made after the page's pending work cannot arrive before it.
  async settle(): Promise<void> {
    const barriers = this.calls.filter((c) => c.name === '__barrier').length;
    await this.page.evaluate(async () => {
      const turn = () =>
        new Promise<void>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      await turn();
      await turn();
      await (window as any).__CORVANE__.invoke('__barrier', {}).catch(() => undefined);
    });
    await this.waitForCall('__barrier', barriers + 1);
  }

  runFor(ms: number): Promise<void> {
    return this.context.clock.runFor(ms);
  }

  script(name: string, answer: FakeAnswer | FakeAnswer[]): Promise<void> {
    return this.page.evaluate(([n, a]) => (window as any).__fakeBridge.script(n, a), [name, answer] as const);
  }

  release(name: string, answer?: FakeAnswer): Promise<void> {
    return this.page.evaluate(([n, a]) => (window as any).__fakeBridge.release(n, a), [name, answer] as const);
  }

  async screenshot(name: string): Promise<void> {
    await this.page.screenshot({ path: join(inject('screenshotDir'), `${name}.png`) });
  }

  // Ends the browser and checks what every test expects: nothing broke the
  // policy, nothing left loopback, no uncaught error.
  async close(): Promise<void> {
    await this.context.close();
    rmSync(this.profile, { recursive: true, force: true });
    const violations = this.calls.filter((c) => c.kind === 'csp');
    if (violations.length) throw new Error(`CSP violations: ${JSON.stringify(violations)}`);
    if (this.aborted.length) throw new Error(`requests outside loopback: ${this.aborted.join(', ')}`);
    if (this.pageErrors.length && !this.options.allowPageErrors) {
      throw new Error(`page errors: ${this.pageErrors.map((e) => e.message).join('; ')}`);
    }
  }
}
