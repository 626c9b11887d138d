import { describe, expect, test } from 'vitest';
import { App, appHooks } from './support/app';
import { CATALOGUE, PARIS, PARIS_B, FRANKFURT, signedInWith, status } from './support/servers';

appHooks();

type Labels = { status: string; toggle: string; toggle_enabled: boolean; show: string; quit: string; tooltip: string };

const tray = (app: App): Labels | undefined =>
  (app.invokes('update_tray').at(-1) as { labels: Labels } | undefined)?.labels;

async function trayShows(app: App, toggle: string): Promise<Labels> {
  await app.waitUntil(() => tray(app)?.toggle === toggle);
  return tray(app)!;
}

const connectIds = (app: App) =>
  (app.invokes('connect_vpn') as Array<{ request: { server_id: string } }>).map((a) => a.request.server_id);

const sinceNow = (app: App) => app.page.evaluate(() => new Date(Date.now()).toISOString());

describe('connection control through the tray', () => {
  test('labels: "Connect to" the chosen city, "Cancel" while connecting, then connected', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE }, connect_vpn: { hold: true } },
      storage: signedInWith(PARIS),
    });
    expect(await trayShows(app, 'Connect to Paris')).toEqual({
      status: 'Not connected',
      toggle: 'Connect to Paris',
      toggle_enabled: true,
      show: 'Open Corvane',
      quit: 'Quit',
      tooltip: 'Corvane: Not connected',
    });
    await app.page.getByRole('link', { name: 'Servers' }).click();
    await app.page.locator('.server-row').first().waitFor();
    await app.screenshot('connection-disconnected');

    await app.emit('tray-toggle');
    expect(await trayShows(app, 'Cancel')).toMatchObject({ status: 'Connecting…', tooltip: 'Corvane: Connecting…' });
    await app.screenshot('connection-connecting');

    await app.script('get_vpn_status', { value: status('connected', { server: PARIS, connected_since: await sinceNow(app) }) });
    await app.release('connect_vpn');
    expect(await trayShows(app, 'Disconnect')).toMatchObject({ status: 'Connected: Paris' });
    // Rows cannot be chosen while a tunnel is up.
    expect(await app.page.locator('.server-row').first().isDisabled()).toBe(true);
    await app.screenshot('connection-connected');
    expect(connectIds(app)).toEqual(['11']);

    await app.script('get_vpn_status', { value: status('error', { server: PARIS, error_message: 'Connection lost: xray exited' }) });
    await app.runFor(2000);
    await app.waitUntil(() => tray(app)?.status === 'Connection lost');
    expect(tray(app)?.toggle).toBe('Disconnect');
    await app.screenshot('connection-lost');
  });

  test('reconnect after a lost connection waits 5, 5, 8, 16, 30 s, then gives up', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_vpn_status: [{ value: status('disconnected') }, { value: status('connected', { server: PARIS }) }],
      },
      storage: signedInWith(PARIS),
    });
    await trayShows(app, 'Connect to Paris');
    await app.emit('tray-toggle');
    await trayShows(app, 'Disconnect');

    // The tunnel drops; the next poll sees it.
    await app.script('get_vpn_status', { value: status('disconnected') });
    await app.script('connect_vpn', { error: 'VPN error: Handshake did not complete' });
    await app.runFor(2000);
    await trayShows(app, 'Connect to Paris');
    expect(tray(app)?.status).toBe('Not connected');

    for (const [i, delay] of [5000, 5000, 8000, 16000, 30000].entries()) {
      await app.settle();
      await app.runFor(delay - 1);
      await app.settle();
      expect(connectIds(app), `attempt ${i + 1} not before ${delay} ms`).toHaveLength(i + 1);
      await app.runFor(1);
      await app.waitForCall('connect_vpn', i + 2);
    }
    await app.settle();
    expect(app.consoleLines.filter((l) => l.startsWith('Auto-reconnect: attempt'))).toEqual([
      'Auto-reconnect: attempt 1/5 in 5000ms',
      'Auto-reconnect: attempt 2/5 in 5000ms',
      'Auto-reconnect: attempt 3/5 in 8000ms',
      'Auto-reconnect: attempt 4/5 in 16000ms',
      'Auto-reconnect: attempt 5/5 in 30000ms',
    ]);
    expect(app.consoleLines).toContain('Auto-reconnect: max attempts reached, giving up');
    await app.runFor(60_000);
    await app.settle();
    expect(connectIds(app)).toHaveLength(6);
  });

  test('a manual connect that fails schedules nothing', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        connect_vpn: { error: 'VPN error: Handshake did not complete' },
      },
      storage: signedInWith(PARIS),
    });
    await trayShows(app, 'Connect to Paris');
    await app.emit('tray-toggle');
    await app.waitForCall('connect_vpn');
    await app.settle();
    await app.runFor(120_000);
    await app.settle();
    expect(connectIds(app)).toEqual(['11']);
    expect(app.consoleLines.some((l) => l.startsWith('Auto-reconnect'))).toBe(false);
  });

  test('cancel with the kill switch on over Xray leaves the block; the late answer is undone', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_api_bypass_ips: { value: ['203.0.113.7'] },
        connect_vpn: { hold: true },
      },
      storage: signedInWith(PARIS, { corvane_kill_switch: 'true', corvane_protocol: 'xray' }),
    });
    await trayShows(app, 'Connect to Paris');
    const before = app.calls.length;
    await app.emit('tray-toggle');
    await app.waitForCall('connect_vpn');
    const order = app.calls
      .slice(before)
      .filter((c) => c.kind === 'invoke' && ['get_api_bypass_ips', 'enable_kill_switch', 'connect_vpn'].includes(c.name));
    expect(order.map((c) => c.name)).toEqual(['get_api_bypass_ips', 'enable_kill_switch', 'connect_vpn']);
    expect(order[1].args).toEqual({
      serverIp: '',
      serverPort: 0,
      tunnelInterface: 'corvane-tun',
      bypassIps: ['203.0.113.7'],
      allowSplitTunnel: false,
    });

    await trayShows(app, 'Cancel');
    await app.script('get_vpn_status', { value: status('disconnected', { kill_switch_active: true }) });
    await app.emit('tray-toggle');
    await app.waitForCall('disconnect_vpn');
    await app.runFor(500);
    // Still blocked: the action offered is Disconnect, which lifts it.
    expect(await trayShows(app, 'Disconnect')).toMatchObject({ status: 'Not connected', toggle_enabled: true });
    await app.page.getByRole('link', { name: 'Servers' }).click();
    await app.page.locator('.server-row').first().waitFor();
    await app.screenshot('connection-blocked');
    expect(app.invokes('disable_kill_switch')).toHaveLength(0);

    await app.release('connect_vpn');
    await app.waitForCall('disconnect_vpn', 2);
    await app.settle();
    expect(app.invokes('disable_kill_switch')).toHaveLength(0);

    await app.emit('tray-toggle');
    await app.waitForCall('disable_kill_switch');
  });

  test('SERVER_GONE three times: two switches, then no server is chosen', async () => {
    // Each refetch no longer lists the server that was just retired.
    const without = (...ids: number[]) => ({ value: CATALOGUE.filter((s) => !ids.includes(s.id)) });
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: [{ value: CATALOGUE }, without(11), without(11, 12)],
        connect_vpn: { error: 'SERVER_GONE::retired' },
      },
      // The globe view would pick a server near home once none is chosen.
      storage: signedInWith(PARIS, { corvane_home_view: 'classic' }),
    });
    await trayShows(app, 'Connect to Paris');
    await app.emit('tray-toggle');
    await trayShows(app, 'Connect');
    expect(connectIds(app)).toEqual(['11', '12', '13']);
    expect(await app.page.evaluate(() => localStorage.getItem('corvane_server'))).toBeNull();
    expect(app.invokes('track_events')).toHaveLength(0);
  });

  test('WireGuard with stored split rules sends split null', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      storage: signedInWith(FRANKFURT, {
        corvane_protocol: 'wireguard',
        corvane_split_tunnel: JSON.stringify({ mode: 'include', apps: ['firefox.exe'] }),
      }),
    });
    await trayShows(app, 'Connect to Frankfurt');
    await app.emit('tray-toggle');
    await app.waitForCall('connect_vpn');
    expect(app.invokes('connect_vpn')).toEqual([
      { request: { server_id: '21', protocol: 'wireguard', split_tunnel: null, saved_server: FRANKFURT } },
    ]);
  });

  test('the toggle is disabled and ignored while disconnecting', async () => {
    const app = await App.open({
      answers: {
        get_auth_status: { value: true },
        get_servers: { value: CATALOGUE },
        get_vpn_status: { value: status('connected', { server: PARIS_B }) },
        disconnect_vpn: { hold: true },
      },
      storage: signedInWith(PARIS),
    });
    expect(await trayShows(app, 'Disconnect')).toMatchObject({ status: 'Connected: Paris' });
    await app.emit('tray-toggle');
    await app.waitUntil(() => tray(app)?.toggle_enabled === false);
    expect(tray(app)?.status).toBe('Disconnecting…');
    await app.screenshot('connection-disconnecting');
    await app.emit('tray-toggle');
    await app.settle();
    expect(app.invokes('disconnect_vpn')).toHaveLength(1);
    expect(app.invokes('connect_vpn')).toHaveLength(0);

    await app.script('get_vpn_status', { value: status('disconnected') });
    await app.release('disconnect_vpn');
    expect(await trayShows(app, 'Connect to Paris')).toMatchObject({ toggle_enabled: true });
  });

  test('without a chosen server the toggle opens the servers; signed out it opens the login', async () => {
    const app = await App.open({
      answers: { get_auth_status: { value: true }, get_servers: { value: CATALOGUE } },
      storage: { corvane_home_view: 'classic' },
    });
    await trayShows(app, 'Connect');
    await app.emit('tray-toggle');
    await app.page.waitForURL(/#\/servers$/);
    await app.waitForCall('show_main_window', 2);

    const guest = await (async () => {
      await app.close();
      return App.open();
    })();
    await guest.page.getByRole('link', { name: 'Sign up' }).click();
    await guest.page.waitForURL(/#\/register$/);
    expect(await trayShows(guest, 'Sign in')).toMatchObject({ status: 'Not connected' });
    await guest.emit('tray-toggle');
    await guest.page.waitForURL(/#\/login$/);
    await guest.waitForCall('show_main_window', 2);
    expect(guest.invokes('connect_vpn')).toHaveLength(0);
  });
});
