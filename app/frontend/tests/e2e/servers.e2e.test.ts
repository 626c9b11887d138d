import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, FRANKFURT, LYON, PARIS, PARIS_B, signedInWith } from './support/servers';

appHooks();

const SIGNED_IN = { value: true };

async function openServers(app: App): Promise<void> {
  await app.page.getByRole('link', { name: 'Servers' }).click();
  await app.page.waitForURL(/#\/servers$/);
}

const rows = (app: App) => app.page.locator('.server-row .server-city');

describe('servers screen', () => {
  test('one section per country, the count, search, and choosing a row', async () => {
    const app = await App.open({
      answers: { get_auth_status: SIGNED_IN, get_servers: { value: CATALOGUE } },
      storage: { corvane_protocol: 'wireguard' },
    });
    await openServers(app);
    const { page } = app;
    await page.getByText('4 servers · 2 countries').waitFor();
    expect(await page.locator('.country-head').allInnerTexts()).toEqual(['France\n3', 'Germany\n1']);
    expect(await rows(app).allInnerTexts()).toEqual(['Paris', 'Paris', 'Lyon\nNEW', 'Frankfurt']);
    expect(await page.getByRole('tab', { selected: true }).innerText()).toBe('WireGuard');
    await app.screenshot('servers-list');

    await page.getByPlaceholder('Search servers...').fill('GERM');
    await page.getByText('1 server · 1 country').waitFor();
    await page.getByPlaceholder('Search servers...').fill('198.51.100.1');
    await page.getByText('3 servers · 1 country').waitFor();
    await page.getByPlaceholder('Search servers...').fill('nowhere');
    await page.getByText('No servers found').waitFor();
    expect(await page.getByText('0 servers', { exact: true }).count()).toBe(1);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.getByText('4 servers · 2 countries').waitFor();

    await page.locator('.server-row').nth(2).click();
    await page.waitForURL(/#\/$/);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('corvane_server')))!)).toEqual(LYON);
    await openServers(app);
    expect(await page.locator('.server-row[aria-current="true"] .server-city').innerText()).toBe('Lyon\nNEW');
    expect(app.invokes('get_servers')).toHaveLength(1);
  });

  test('switching protocol clears a choice that lacks it', async () => {
    const app = await App.open({
      answers: { get_auth_status: SIGNED_IN, get_servers: { value: CATALOGUE } },
      storage: signedInWith(LYON, { corvane_protocol: 'wireguard' }),
    });
    await openServers(app);
    const { page } = app;
    await page.locator('.server-row[aria-current="true"]').waitFor();
    await page.getByRole('tab', { name: 'Shadowsocks' }).click();
    expect(await page.locator('.server-row[aria-current="true"]').count()).toBe(1);
    await page.getByRole('tab', { name: 'Xray' }).click();
    await page.getByText('4 servers · 3 countries').waitFor();
    expect(await page.locator('.server-row[aria-current="true"]').count()).toBe(0);
    expect(await page.evaluate(() => [localStorage.getItem('corvane_server'), localStorage.getItem('corvane_protocol')])).toEqual([
      null,
      'xray',
    ]);
  });

  test('"Find Best Server" probes the servers of the protocol and offers the best', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: SIGNED_IN,
        get_servers: { value: CATALOGUE },
        ping_servers: {
          value: [
            { ip: PARIS.ip, rtt_ms: 40 },
            { ip: PARIS_B.ip, rtt_ms: null },
            { ip: LYON.ip, rtt_ms: 20 },
            { ip: FRANKFURT.ip, rtt_ms: 130 },
          ],
          delayMs: 300,
        },
      },
      storage: { corvane_protocol: 'wireguard' },
    });
    await openServers(app);
    const { page } = app;
    await page.getByRole('button', { name: 'Find Best Server' }).click();
    await page.getByRole('button', { name: 'Testing Servers...' }).waitFor();
    expect(await page.getByRole('button', { name: 'Testing Servers...' }).isDisabled()).toBe(true);
    await app.runFor(300);
    // 40 + 150·0.2 = 70 beats 20 + 150·0.9 = 155 and 130 + 7.5.
    const best = page.locator('.best-card');
    await best.waitFor();
    expect(await best.locator('.server-city').innerText()).toBe('Paris');
    expect(await best.locator('.latency').innerText()).toBe('40ms');
    expect(await page.locator('.server-row .latency').allInnerTexts()).toEqual(['40ms', '20ms', '130ms']);
    expect(app.invokes('ping_servers')).toEqual([{ ips: [PARIS.ip, PARIS_B.ip, LYON.ip, FRANKFURT.ip] }]);
    await app.screenshot('servers-best');
    await best.click();
    await page.waitForURL(/#\/$/);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('corvane_server')))!)).toEqual(PARIS);
  });

  test('a failed load offers a retry', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: SIGNED_IN,
        get_servers: { error: 'Network error: error sending request' },
      },
    });
    await openServers(app);
    const { page } = app;
    await page.getByText("Couldn't load the servers. Check your connection.").waitFor();
    const tries = app.invokes('get_servers').length;
    await app.script('get_servers', { value: CATALOGUE });
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.locator('.server-row').first().waitFor();
    expect(app.invokes('get_servers')).toHaveLength(tries + 1);
  });

  test('a retired choice is replaced by a server in the same city', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: SIGNED_IN,
        get_servers: { value: [PARIS_B, LYON, FRANKFURT] },
        get_server_replacements: { value: { servers: [{ id: 11, replaced_by: null, status: 'retired' }] } },
      },
      storage: signedInWith(PARIS, { corvane_protocol: 'wireguard' }),
    });
    await app.waitForCall('get_server_replacements');
    await openServers(app);
    await app.page.locator('.server-row[aria-current="true"]').waitFor();
    expect(await app.page.locator('.server-row[aria-current="true"] .server-sub').innerText()).toBe(PARIS_B.ip);
    expect(JSON.parse((await app.page.evaluate(() => localStorage.getItem('corvane_server')))!)).toEqual(PARIS_B);
  });

  test('a flag the back end cannot give falls back to the globe, once', async () => {
    const atlantis = { id: 91, ip: '198.51.100.91', country: 'Atlantis', city: 'Poseidonia', wg: true };
    const app = await App.open({
      answers: { get_auth_status: SIGNED_IN, get_servers: { value: [atlantis, PARIS] }, get_api_base_url: { hold: true } },
    });
    // The back end's address is the test server's, where no flag exists.
    await app.release('get_api_base_url', { value: `${app.url}/api//` });
    const flagRequests: string[] = [];
    app.page.on('request', (r) => {
      if (r.url().includes('/flags/')) flagRequests.push(new URL(r.url()).pathname);
    });
    await openServers(app);
    const flag = app.page.locator('.server-row').first().locator('img.flag');
    await app.page.waitForFunction(() => document.querySelector('.server-row img.flag')?.getAttribute('src') === '/assets/flags/Globe.png');
    expect(await flag.getAttribute('src')).toBe('/assets/flags/Globe.png');
    expect(flagRequests.filter((p) => p.includes('Atlantis'))).toEqual(['/api/static/flags/AtlantisR.png']);
  });
});
