import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, inject } from 'vitest';
import { installFakeBridge, type CallRecord, type FakeAnswer, type FakeScript } from './fakeBridge';
import { serveDist } from './server';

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
// The pages' clock starts here and stands still; tests move it on. Each
// test starts an hour after the last one's start: time only goes forward.
const START_TIME = new Date('2025-03-01T10:00:00Z').getTime();
const TEST_SPACING_MS = 3_600_000;
export const SPLASH_MS = 1800;

export interface AppOptions {
  answers?: FakeScript;
  storage?: Record<string, string>;
  // The web view's language; a test that sets it gets a browser of its own.
  locale?: string;
  startHidden?: boolean;
  // Run before the page's scripts, after the fake bridge is installed.
  initScript?: string;
  // Run the splash out and wait for the first screen (default true).
  boot?: boolean;
  // The page with the globe alone instead of the app, with these
  // properties over its fixed ones.
  globeProps?: Record<string, unknown>;
  // The page sees the reduced-motion preference.
  reducedMotion?: boolean;
}

interface Browser {
  context: BrowserContext;
  profile: string;
  clockAt: number;
}

async function launch(locale: string): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'corvane-fe-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    viewport: { width: 420, height: 680 },
    locale,
    serviceWorkers: 'block',
  });
  await context.clock.install({ time: START_TIME });
  return { context, profile, clockAt: START_TIME };
}

async function shutdown(browser: Browser): Promise<void> {
  await browser.context.close();
  rmSync(browser.profile, { recursive: true, force: true });
}

// One browser per test file; each test gets its own page on its own
// origin (so its own storage) and its own stretch of the clock.
let shared: Promise<Browser> | null = null;
let current: App | null = null;

export function appHooks(): void {
  afterEach(async () => {
    const app = current;
    current = null;
    await app?.close();
  });
  afterAll(async () => {
    const browser = shared;
    shared = null;
    if (browser) await shutdown(await browser);
  });
}

function isLoopback(url: URL): boolean {
  return /^127\.\d+\.\d+\.\d+$/.test(url.hostname) || url.hostname === 'localhost' || url.hostname === '[::1]';
}

export class App {
  readonly calls: CallRecord[] = [];
  readonly aborted: string[] = [];
  readonly pageErrors: Error[] = [];
  readonly consoleLines: string[] = [];
  private waiters: Array<() => void> = [];

  private constructor(
    private readonly browser: Browser,
    private readonly ownBrowser: boolean,
    readonly page: Page,
    private readonly server: { url: string; close: () => Promise<void> },
  ) {}

  static async open(options: AppOptions = {}): Promise<App> {
    const ownBrowser = options.locale !== undefined;
    const browser = ownBrowser ? await launch(options.locale!) : await (shared ??= launch('en-US'));
    const server = await serveDist(inject(options.globeProps ? 'globeHarnessDir' : 'distDir'), inject('csp'));
    const page = await browser.context.newPage();
    const app = new App(browser, ownBrowser, page, server);
    current = app;
    await app.prepare(options);
    return app;
  }

  // The loopback address the bundle is served from.
  get url(): string {
    return this.server.url;
  }

  get context(): BrowserContext {
    return this.browser.context;
  }

  private async prepare(options: AppOptions): Promise<void> {
    const { page } = this;
    page.on('pageerror', (e) => this.pageErrors.push(e));
    page.on('console', (m) => this.consoleLines.push(m.text()));
    await page.route(
      (url) => !isLoopback(url),
      (route) => {
        this.aborted.push(route.request().url());
        return route.abort();
      },
    );
    await page.exposeBinding('__bridgeLog', (_source, record: CallRecord) => {
      this.calls.push(record);
      for (const wake of this.waiters.splice(0)) wake();
    });
    await page.addInitScript(installFakeBridge, { answers: options.answers ?? {}, startHidden: options.startHidden });
    if (options.initScript) await page.addInitScript(options.initScript);
    this.browser.clockAt += TEST_SPACING_MS;
    await this.context.clock.pauseAt(this.browser.clockAt);
    if (options.storage) {
      // Storage belongs to the origin: seed it from a page of the same origin.
      await page.goto(`${this.server.url}/__seed`);
      await page.evaluate((items) => {
        for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
      }, options.storage);
    }
    await page.emulateMedia({ reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference' });
    if (options.globeProps) {
      await page.goto(`${this.server.url}/?props=${encodeURIComponent(JSON.stringify(options.globeProps))}`);
      return;
    }
    await page.goto(`${this.server.url}/`);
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

  // Resolves once the call log satisfies `done`.
  async waitUntil(done: (calls: CallRecord[]) => boolean): Promise<void> {
    while (!done(this.calls)) {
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

  async runFor(ms: number): Promise<void> {
    await this.context.clock.runFor(ms);
    this.browser.clockAt += ms;
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => (window as any).__fakeBridge.emit(e, p), [event, payload] as const);
  }

  // Jumps ahead, firing each timer that falls due at most once.
  async fastForward(ms: number): Promise<void> {
    await this.context.clock.fastForward(ms);
    this.browser.clockAt += ms;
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

  // Ends the page and checks what every test expects: nothing broke the
  // policy, nothing left loopback, no uncaught error.
  async close(): Promise<void> {
    await this.page.close();
    await this.server.close();
    if (this.ownBrowser) await shutdown(this.browser);
    const violations = this.calls.filter((c) => c.kind === 'csp');
    if (violations.length) throw new Error(`CSP violations: ${JSON.stringify(violations)}`);
    if (this.aborted.length) throw new Error(`requests outside loopback: ${this.aborted.join(', ')}`);
    if (this.pageErrors.length) throw new Error(`page errors: ${this.pageErrors.map((e) => e.message).join('; ')}`);
  }
}
