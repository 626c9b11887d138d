import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, PARIS, signedInWith, status } from './support/servers';

appHooks();

const toSettings = async (app: App) => {
  await app.page.evaluate(() => (window.location.hash = '#/settings'));
  await app.page.getByRole('heading', { name: 'Settings' }).waitFor();
};

const split = (app: App) => app.page.evaluate(() => JSON.parse(localStorage.getItem('corvane_split_tunnel') ?? 'null'));

describe('settings', () => {
  test('split tunnelling: file names only, duplicates refused ignoring case, exact removal', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        list_running_apps: { value: [{ name: 'Telegram.exe', path: 'C:\\Apps\\Telegram.exe' }, { name: 'firefox.exe' }] },
      },
      storage: signedInWith(PARIS, { corvane_protocol: 'xray', corvane_home_view: 'classic' }),
    });
    await toSettings(app);
    await app.page.getByRole('radio', { name: /Exclude selected apps/ }).click();
    await app.page.getByRole('button', { name: 'Add an app' }).click();
    await app.waitForCall('list_running_apps');
    const manual = app.page.getByPlaceholder('Executable name, e.g. chrome.exe');
    await manual.fill('C:\\Program Files\\Mozilla Firefox\\firefox.exe');
    await app.page.getByRole('button', { name: 'Add', exact: true }).click();
    // Listed now: the running copy is no longer offered.
    await app.page.getByRole('button', { name: 'Telegram.exe' }).waitFor();
    expect(await app.page.locator('.running-app').count()).toBe(1);
    await manual.fill('FIREFOX.EXE');
    await app.page.getByRole('button', { name: 'Add', exact: true }).click();
    await app.page.getByRole('button', { name: 'Telegram.exe' }).click();
    expect(await split(app)).toEqual({ mode: 'exclude', apps: ['firefox.exe', 'Telegram.exe'] });
    await app.page.getByText('2 apps selected').waitFor();
    await app.screenshot('settings-split-tunnel');
    await app.page.getByRole('button', { name: 'Remove firefox.exe' }).click();
    expect(await split(app)).toEqual({ mode: 'exclude', apps: ['Telegram.exe'] });
  });

  test('WireGuard shows the note and the list stays editable', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      storage: signedInWith(PARIS, { corvane_protocol: 'wireguard', corvane_home_view: 'classic' }),
    });
    await toSettings(app);
    await app.page.getByText('Available with Xray and Shadowsocks only.', { exact: false }).waitFor();
    await app.page.getByRole('radio', { name: /Only selected apps/ }).click();
    expect(await split(app)).toEqual({ mode: 'include', apps: [] });
  });

  test('a failed set_autostart puts the switch back; the version reads 1.0.0 until the config answers', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_autostart: { value: false },
        set_autostart: { error: 'Failed to write the Run value' },
        get_app_config: { hold: true },
      },
      storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
    });
    await toSettings(app);
    expect(await app.page.getByTestId('version').textContent()).toBe('1.0.0');
    const autostart = app.page.getByRole('switch', { name: 'Start with Windows' });
    await autostart.click();
    await app.waitForCall('set_autostart');
    expect(app.invokes('set_autostart')).toEqual([{ enabled: true }]);
    await app.settle();
    expect(await autostart.getAttribute('aria-checked')).toBe('false');
    await app.release('get_app_config', { value: { version: '1.0.4' } });
    await app.page.getByText('1.0.4').waitFor();
  });

  test('the diagnostics land in the clipboard and the row resets after 3 s', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_diagnostics: { value: 'Corvane 1.0.4\nstate: disconnected' },
      },
      storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
    });
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.url });
    await toSettings(app);
    await app.page.getByRole('button', { name: /Copy diagnostics/ }).click();
    await app.page.getByText('Copied. Paste it in your message to support.').waitFor();
    expect(await app.page.evaluate(() => navigator.clipboard.readText())).toBe('Corvane 1.0.4\nstate: disconnected');
    await app.runFor(2999);
    expect(await app.page.getByText('Copied.', { exact: false }).count()).toBe(1);
    await app.runFor(1);
    await app.page.getByRole('button', { name: /Copy diagnostics/ }).waitFor();
    await app.context.clearPermissions();
  });

  test('turning the kill switch off during a connect lifts the pre-armed block and arms nothing after', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_api_bypass_ips: { value: ['203.0.113.7'] },
        connect_vpn: { hold: true },
      },
      storage: signedInWith(PARIS, { corvane_kill_switch: 'true', corvane_protocol: 'xray', corvane_home_view: 'classic' }),
    });
    await app.page.locator('.power-button').click();
    await app.waitForCall('connect_vpn');
    expect(app.invokes('enable_kill_switch')).toHaveLength(1);
    await toSettings(app);
    const killSwitch = app.page.getByRole('switch', { name: 'Kill Switch' });
    expect(await killSwitch.getAttribute('aria-checked')).toBe('true');
    await killSwitch.click();
    await app.waitForCall('disable_kill_switch');
    expect(await app.page.evaluate(() => localStorage.getItem('corvane_kill_switch'))).toBe('false');

    await app.script('get_vpn_status', { value: status('connected', { server: PARIS, protocol: 'xray' }) });
    await app.release('connect_vpn');
    await app.waitUntil(() => app.invokes('get_vpn_status').length >= 2);
    await app.settle();
    // Only the pre-arm: no block for the server once the setting is off.
    expect(app.invokes('enable_kill_switch')).toHaveLength(1);
    await app.screenshot('settings-kill-switch-off');
  });
});
