import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';

const EXPIRED = 'SESSION_EXPIRED: Your session has expired. Please sign in again.';
const MESSAGE = 'Your session has expired. Please sign in again.';

appHooks();

// The account load at boot fails as expired while, in the same turn, a
// second command's wrapper reports the same.
async function expireTwiceAtOnce(app: App): Promise<void> {
  await app.page.evaluate((text) => {
    (window as any).__fakeBridge.release('get_account_info', { error: text });
    window.dispatchEvent(new CustomEvent('corvane:session-expired'));
  }, EXPIRED);
}

describe('expired sign-in', () => {
  test.each([
    ['answers', { value: null }],
    ['fails', { error: 'Storage error: Failed to create keyring entry: locked' }],
  ])('two expiries at once sign out once; the sign-out %s; the login screen says why', async (_, logoutAnswer) => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_account_info: { hold: true },
        logout: logoutAnswer,
      },
    });
    await app.page.locator('.bottom-nav').waitFor();
    await expireTwiceAtOnce(app);

    await app.page.locator('[data-screen="login"]').waitFor();
    await app.page.getByRole('alert').getByText(MESSAGE).waitFor();
    await app.waitForCall('reveal_main_window');
    await app.settle();
    expect(app.invokes('logout')).toHaveLength(1);
    expect(app.invokes('reveal_main_window')).toHaveLength(1);
    expect(await app.page.evaluate(() => (window as any).__fakeBridge.state)).toMatchObject({ visible: true });

    // The usage event goes out with the next flush, once.
    await app.runFor(3000);
    await app.waitForCall('track_events');
    const [sent] = app.invokes('track_events') as Array<{ userId: string; events: unknown[] }>;
    expect(sent.userId).toMatch(/^win-[0-9a-f-]{36}$/);
    expect(sent.events).toEqual([{ event: 'session_expired', screen: 'app' }]);
  });

  test('after signing in again, a new expiry signs out again', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_account_info: { hold: true },
        login: { value: { access_token: '<token>', requires_2fa: null } },
      },
    });
    await app.page.locator('.bottom-nav').waitFor();
    await expireTwiceAtOnce(app);
    await app.page.locator('[data-screen="login"]').waitFor();

    await app.signIn('user@corvane.test', 'Secret-pass1');
    await app.page.locator('.bottom-nav').waitFor();
    await app.page.evaluate(() => window.dispatchEvent(new CustomEvent('corvane:session-expired')));
    await app.page.locator('[data-screen="login"]').waitFor();
    await app.page.getByText(MESSAGE).waitFor();
    await app.settle();
    expect(app.invokes('logout')).toHaveLength(2);
  });

  test('an expiry reported while signed out changes nothing', async () => {
    const app = await App.open();
    await app.page.locator('[data-screen="login"]').waitFor();
    await app.page.evaluate(() => window.dispatchEvent(new CustomEvent('corvane:session-expired')));
    await app.settle();
    expect(app.invokes('logout')).toHaveLength(0);
    expect(await app.page.getByRole('alert').count()).toBe(0);
  });
});
