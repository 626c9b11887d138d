import { afterEach, describe, expect, test } from 'vitest';
import { App, SPLASH_MS } from './support/app';

let app: App | undefined;
afterEach(async () => {
  await app?.close();
  app = undefined;
});

describe('boot', () => {
  test('the splash stays 1800 ms although the check answers after 100 ms, then the login screen', async () => {
    app = await App.open({ answers: { get_auth_status: { value: false, delayMs: 100 } }, boot: false });
    const splash = app.page.locator('[data-screen="splash"]');
    await splash.waitFor();
    await app.screenshot('splash');
    await app.waitForCall('get_auth_status');
    await app.runFor(SPLASH_MS - 1);
    expect(await splash.isVisible()).toBe(true);
    // Shown once the first screen was painted, long before the splash ends.
    await app.waitForCall('show_main_window');
    await app.runFor(1);
    await app.page.locator('[data-screen="login"]').waitFor();
    expect(app.page.url()).toMatch(/#\/login$/);
  });
});
