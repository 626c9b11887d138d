import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { PARIS, status } from './support/servers';

appHooks();

const SIX_HOURS = 21_600_000;
const offer = (version: string) => ({
  value: { updateRequired: false, updateAvailable: true, currentVersion: version, updateUrl: 'https://corvane.test/download', changelog: null },
});

describe('update notice', () => {
  test('the strip put off for one version stays away after a reload; a newer one brings it back', async () => {
    const app = await App.open({ answers: { check_update: offer('1.0.5') } });
    const { page } = app;
    await page.getByText('Version 1.0.5 is available').waitFor();
    await app.screenshot('update-strip');
    await page.getByRole('button', { name: 'Download update' }).click();
    await app.waitForCall('open_url');
    expect(app.invokes('open_url')).toEqual([{ url: 'https://corvane.test/download' }]);

    await page.getByRole('button', { name: 'Later' }).click();
    await page.locator('.update-strip').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('corvane_dismissed_update'))).toBe('1.0.5');

    await page.reload();
    await app.waitForCall('check_update', 2);
    await app.settle();
    expect(await page.locator('.update-strip').count()).toBe(0);

    await app.script('check_update', offer('1.0.6'));
    await app.fastForward(SIX_HOURS);
    await page.getByText('Version 1.0.6 is available').waitFor();
  });

  test('a required update covers the sign-in screen and cannot be put off', async () => {
    const app = await App.open({
      answers: {
        check_update: {
          value: {
            updateRequired: true,
            updateAvailable: true,
            currentVersion: '2.0.0',
            updateUrl: 'https://corvane.test/download',
            changelog: 'Faster connects\nA new globe',
          },
        },
      },
    });
    const { page } = app;
    const card = page.getByRole('dialog', { name: 'Update required' });
    await card.waitFor();
    expect(await card.getByText('Faster connects').innerText()).toBe('Faster connects\nA new globe');
    expect(await page.getByRole('button', { name: 'Later' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Disconnect' }).count()).toBe(0);
    // The sign-in form is under the card, out of reach.
    await page.locator('[data-screen="login"]').waitFor();
    await expect(page.getByRole('button', { name: 'Sign In' }).click({ timeout: 1000 })).rejects.toThrow();
    await app.screenshot('update-required');
    await card.getByRole('button', { name: 'Download update' }).click();
    await app.waitForCall('open_url');
    expect(app.invokes('open_url')).toEqual([{ url: 'https://corvane.test/download' }]);
  });

  test('while a tunnel is up the required card offers Disconnect', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        check_update: { value: { updateRequired: true, updateAvailable: false, currentVersion: '2.0.0' } },
        get_vpn_status: { value: status('connected', { server: PARIS }) },
        disconnect_vpn: { hold: true },
      },
    });
    const card = app.page.getByRole('dialog', { name: 'Update required' });
    const disconnect = card.getByRole('button', { name: 'Disconnect' });
    await disconnect.click();
    await app.waitForCall('disconnect_vpn');
    expect(await disconnect.isDisabled()).toBe(true);
    await app.script('get_vpn_status', { value: status('disconnected') });
    await app.release('disconnect_vpn');
    await disconnect.waitFor({ state: 'detached' });
    // Without an address there is nothing to open.
    await card.getByRole('button', { name: 'Download update' }).click();
    await app.settle();
    expect(app.invokes('open_url')).toHaveLength(0);
  });

  test('answers that are not objects change nothing', async () => {
    const app = await App.open({ answers: { check_update: [offer('1.0.5'), { value: 'no' }] } });
    await app.page.getByText('Version 1.0.5 is available').waitFor();
    await app.fastForward(SIX_HOURS);
    await app.waitForCall('check_update', 2);
    await app.settle();
    expect(await app.page.getByText('Version 1.0.5 is available').count()).toBe(1);
  });
});
