import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, PARIS, signedInWith } from './support/servers';

appHooks();

const account = (extra: Record<string, unknown> = {}) => ({
  value: { email: 'ada@corvane.test', email_verified: false, confirmed: 0, is_2fa_enabled: false, alert_email: false, ...extra },
});

async function openAccount(answers: Record<string, unknown>): Promise<App> {
  const app = await App.open({
    answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE }, ...answers },
    storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
  });
  await app.page.getByRole('link', { name: 'Profile' }).click();
  await app.page.getByRole('heading', { name: 'Profile' }).waitFor();
  return app;
}

describe('account', () => {
  test.each([
    [{ email_verified: true }, 'Verified'],
    [{ confirmed: 1 }, 'Verified'],
    [{ confirmed: 2 }, 'Unverified'],
  ])('%j shows %s', async (extra, badge) => {
    const app = await openAccount({ get_account_info: account(extra) });
    await app.page.getByText(badge, { exact: true }).waitFor();
    expect(await app.page.locator('.avatar').textContent()).toBe('A');
  });

  test('two-factor set-up whose answer has no backup codes ends on "Active"', async () => {
    const app = await openAccount({
      get_account_info: account(),
      enable_2fa: { value: { qrCode: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=', secret: 'JBSWY3DPEHPK3PXP' } },
      verify_2fa: [{ error: 'Invalid 2FA code.' }, { value: { success: true } }],
    });
    await app.page.getByRole('button', { name: 'Enable' }).click();
    await app.page.getByText('JBSWY3DPEHPK3PXP').waitFor();
    await app.screenshot('account-2fa-qr');
    await app.page.getByRole('button', { name: 'Next' }).click();
    const boxes = app.page.locator('.code-box');
    await boxes.first().focus();
    await app.page.keyboard.type('123456');
    await app.page.getByRole('alert').waitFor();
    expect(await boxes.first().inputValue()).toBe('');
    await app.page.keyboard.type('654321');
    await app.page.getByText('Active', { exact: true }).waitFor();
    expect(app.invokes('verify_2fa')).toEqual([{ token: '123456' }, { token: '654321' }]);
    await app.screenshot('account-2fa-on');
  });

  test('turning two-factor off asks first; Escape and the backdrop do nothing while it runs', async () => {
    const app = await openAccount({ get_account_info: account({ is_2fa_enabled: true }), disable_2fa: { hold: true } });
    await app.page.getByRole('button', { name: 'Turn off' }).click();
    const sheet = app.page.getByRole('dialog', { name: 'Two-Factor Authentication' });
    await sheet.waitFor();
    await app.page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    expect(app.invokes('disable_2fa')).toHaveLength(0);

    await app.page.getByRole('button', { name: 'Turn off' }).click();
    await sheet.getByRole('button', { name: 'Turn off' }).click();
    await app.waitForCall('disable_2fa');
    await app.page.keyboard.press('Escape');
    await app.page.getByTestId('sheet-backdrop').click({ position: { x: 10, y: 10 } });
    await app.settle();
    expect(await sheet.isVisible()).toBe(true);
    await app.release('disable_2fa');
    await sheet.waitFor({ state: 'detached' });
    await app.page.getByRole('button', { name: 'Enable' }).waitFor();
  });

  test('a failed alert e-mail change leaves the switch; a good one flips it', async () => {
    const app = await openAccount({
      get_account_info: account(),
      update_alert_email: [{ error: 'Network error: timed out' }, { value: null }],
    });
    const alerts = app.page.getByRole('switch', { name: 'Security Alerts' });
    await alerts.click();
    await app.waitForCall('update_alert_email');
    await app.settle();
    expect(await alerts.getAttribute('aria-checked')).toBe('false');
    await alerts.click();
    await app.waitForCall('update_alert_email', 2);
    await app.page.waitForFunction(() => document.querySelector('[role=switch][aria-label="Security Alerts"]')?.getAttribute('aria-checked') === 'true');
    expect(app.invokes('update_alert_email')).toEqual([{ enabled: true }, { enabled: true }]);
  });

  test('the sign-out sheet keeps the focus inside and cannot be dismissed while signing out', async () => {
    const app = await openAccount({ get_account_info: account(), logout: { hold: true } });
    const logoutRow = app.page.getByRole('button', { name: 'Logout' });
    await logoutRow.click();
    const sheet = app.page.getByRole('dialog', { name: 'Log Out?' });
    await sheet.waitFor();
    const focused = () => app.page.evaluate(() => document.activeElement?.textContent ?? '');
    expect(await focused()).toBe('Cancel');
    await app.page.keyboard.press('Tab');
    expect(await focused()).toBe('Log Out');
    await app.page.keyboard.press('Tab');
    expect(await focused()).toBe('Cancel');
    await app.page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Log Out');
    await app.screenshot('account-sign-out');

    await sheet.getByRole('button', { name: 'Log Out' }).click();
    await app.waitForCall('logout');
    await app.page.keyboard.press('Escape');
    await app.page.getByTestId('sheet-backdrop').click({ position: { x: 10, y: 10 } });
    await app.settle();
    expect(await sheet.isVisible()).toBe(true);
    await app.release('logout');
    await app.page.getByRole('button', { name: 'Sign In' }).waitFor();
  });
});
