import { describe, expect, test } from 'vitest';
import { App, appHooks, SPLASH_MS } from './support/app';

appHooks();

describe('boot', () => {
  test('the splash stays 1800 ms although the check answers after 100 ms, then the login screen', async () => {
    const app = await App.open({ answers: { get_auth_status: { value: false, delayMs: 100 } }, boot: false });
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

  test('a rejected check counts as signed out', async () => {
    const app = await App.open({ answers: { get_auth_status: { error: 'Storage error: Failed to create keyring entry: locked' } } });
    await app.page.locator('[data-screen="login"]').waitFor();
  });

  test('storage that throws still reaches /login, in the web view language', async () => {
    const app = await App.open({
      locale: 'fr-FR',
      initScript: `Object.defineProperty(window, 'localStorage', {
        get() { throw new DOMException('Access is denied for this document.', 'SecurityError'); },
      });`,
    });
    await app.page.getByRole('heading', { name: 'Bon retour' }).waitFor();
    expect(app.page.url()).toMatch(/#\/login$/);
  });

  test('a stored language that is not ours is ignored; the page follows the language', async () => {
    const app = await App.open({ locale: 'es-ES', storage: { corvane_lang: 'de' } });
    await app.page.getByRole('heading', { name: 'Bienvenido de nuevo' }).waitFor();
    expect(await app.page.evaluate(() => document.documentElement.lang)).toBe('es');
  });

  test('a stored sign-in opens the signed-in layout and loads the account once', async () => {
    const app = await App.open({ answers: { get_auth_status: { value: true } } });
    const { page } = app;
    await page.locator('.bottom-nav').waitFor();
    expect(new URL(page.url()).hash).toMatch(/^(#\/)?$/);
    expect(app.invokes('get_account_info')).toHaveLength(1);
    expect(await page.getByRole('link', { name: 'Home' }).getAttribute('aria-current')).toBe('page');

    await page.getByRole('link', { name: 'Servers' }).click();
    await page.waitForURL(/#\/servers$/);
    expect(await page.getByRole('link', { name: 'Servers' }).getAttribute('aria-current')).toBe('page');
    expect(await page.getByRole('link', { name: 'Home' }).getAttribute('aria-current')).toBeNull();

    await page.evaluate(() => (window.location.hash = '/settings'));
    await page.locator('.bottom-nav').waitFor({ state: 'detached' });

    // The guest screens send a signed-in user home.
    await page.evaluate(() => (window.location.hash = '/login'));
    await page.waitForURL(/#\/$/);
    await page.locator('.bottom-nav').waitFor();
  });

  test('the title bar drags, minimises and closes the window through the shell', async () => {
    const app = await App.open();
    const { page } = app;
    await page.locator('.titlebar').click({ position: { x: 40, y: 16 } });
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.getByRole('button', { name: 'Close' }).click();
    await app.waitForCall('close', 1, 'window');
    expect(app.windowOps()).toEqual(['startDragging', 'minimize', 'close']);
    expect(await page.evaluate(() => (window as any).__fakeBridge.state)).toMatchObject({
      visible: false,
      minimized: true,
    });
  });

  test('a rendering failure shows the error screen; reloading starts again at "/"', async () => {
    // Plural rules are the platform's; breaking them breaks the first
    // screen that counts something.
    const app = await App.open({
      answers: { login: { value: { requires_2fa: true, access_token: null } } },
      initScript: `Intl.PluralRules = function () { throw new Error('Plural rules are unavailable'); };`,
    });
    await app.signIn('user@corvane.test', 'Secret-pass1');
    await app.page.locator('[data-screen="error"]').waitFor();
    await app.page.getByText('Plural rules are unavailable').waitFor();
    await app.screenshot('error');

    await app.page.getByRole('button', { name: 'Reload App' }).click();
    await app.waitForCall('get_auth_status', 2);
    await app.page.locator('[data-screen="splash"]').waitFor();
    await app.runFor(SPLASH_MS);
    await app.page.locator('[data-screen="login"]').waitFor();
  });
});
