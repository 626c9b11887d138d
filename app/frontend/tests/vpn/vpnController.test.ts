import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Server } from '../../src/servers/server';
import { KILL_SWITCH_FAILED } from '../../src/vpn/vpnController';
import { Harness, status } from './controllerHarness';

const PARIS: Server = { id: 11, ip: '198.51.100.11', country: 'France', city: 'Paris', wg: true, xray: true };
const PARIS_B: Server = { id: 12, ip: '198.51.100.12', country: 'France', city: 'Paris', wg: true, xray: true };
const LYON: Server = { id: 13, ip: '198.51.100.13', country: 'France', city: 'Lyon', wg: true, xray: true };
const BERLIN: Server = { id: 21, ip: '198.51.100.21', country: 'Germany', city: 'Berlin', wg: true, xray: true };

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2025-03-01T10:00:00Z') });
});
afterEach(() => {
  vi.useRealTimers();
});

async function started(h: Harness) {
  const c = h.create();
  c.start();
  await h.flush();
  return c;
}

describe('connect', () => {
  test('with the kill switch on the block goes up first, then the tunnel, then the block for the server', async () => {
    const h = new Harness(
      {
        get_servers: { value: [PARIS] },
        get_api_bypass_ips: { value: ['203.0.113.5'] },
        get_vpn_status: [{ value: status('disconnected') }, { value: status('connected', { server_port: 51821 }) }],
      },
      { corvane_kill_switch: 'true', corvane_server: JSON.stringify(PARIS), corvane_protocol: 'wireguard' },
    );
    const c = await started(h);
    h.calls.length = 0;
    expect(await c.connect('11')).toEqual({ ok: true });
    expect(h.names()).toEqual([
      'get_api_bypass_ips',
      'enable_kill_switch',
      'connect_vpn',
      'get_vpn_status',
      'get_api_bypass_ips',
      'enable_kill_switch',
    ]);
    expect(h.args('enable_kill_switch')).toEqual([
      { serverIp: '', serverPort: 0, tunnelInterface: 'corvane0', bypassIps: ['203.0.113.5'], allowSplitTunnel: false },
      {
        serverIp: '198.51.100.11',
        serverPort: 51821,
        tunnelInterface: 'corvane0',
        bypassIps: ['203.0.113.5'],
        allowSplitTunnel: false,
      },
    ]);
    expect(h.args('connect_vpn')).toEqual([
      { request: { server_id: '11', protocol: 'wireguard', split_tunnel: null, saved_server: PARIS } },
    ]);
    expect(h.events.map((e) => e.event)).toEqual(['connect_attempt', 'connect_success']);
    expect(h.events[1].props).toEqual({ protocol: 'wireguard', country: 'France', split_tunnel: 'off' });
  });

  test.each([
    ['wireguard', null, false, 'corvane0'],
    ['xray', { mode: 'exclude', apps: ['chrome.exe'] }, true, 'corvane-tun'],
    ['shadowsocks', { mode: 'exclude', apps: ['chrome.exe'] }, true, 'corvane-tun'],
  ])('%s with stored split rules sends split %j', async (protocol, split, allow, iface) => {
    const h = new Harness(
      { get_servers: { value: [PARIS] } },
      {
        corvane_kill_switch: 'true',
        corvane_protocol: protocol,
        corvane_split_tunnel: JSON.stringify({ mode: 'exclude', apps: ['chrome.exe', '  ', 7] }),
      },
    );
    const c = await started(h);
    await c.connect('11');
    expect((h.args('connect_vpn')[0].request as Record<string, unknown>).split_tunnel).toEqual(split);
    expect(h.args('enable_kill_switch')[0]).toMatchObject({ tunnelInterface: iface, allowSplitTunnel: allow });
  });

  test('the kill switch turned off while connecting is lifted when the connect ends', async () => {
    const h = new Harness(
      { get_servers: { value: [PARIS] }, connect_vpn: { hold: true } },
      { corvane_kill_switch: 'true', corvane_protocol: 'xray' },
    );
    const c = await started(h);
    const done = c.connect('11');
    await h.flush();
    c.setKillSwitch(false);
    expect(h.storage.get('corvane_kill_switch')).toBe('false');
    await h.flush();
    const before = h.calls.length;
    h.release('connect_vpn', { error: 'VPN error: Xray failed to start' });
    expect(await done).toEqual({ ok: false, error: 'VPN error: Xray failed to start' });
    expect(h.calls.slice(before).map((x) => x.name)).toEqual(['get_vpn_status', 'disable_kill_switch']);
  });

  test('a failed pre-arm does not stop the connect', async () => {
    const h = new Harness(
      { get_servers: { value: [PARIS] }, enable_kill_switch: { error: 'Service error: Kill switch failed' } },
      { corvane_kill_switch: 'true' },
    );
    const c = await started(h);
    await c.connect('11');
    expect(h.args('connect_vpn')).toHaveLength(1);
    expect(h.logs.some((l) => l.startsWith('Kill switch pre-arm failed:'))).toBe(true);
  });

  test('arming for the server failing turns the setting off and says traffic is not blocked', async () => {
    const h = new Harness(
      {
        get_servers: { value: [PARIS] },
        enable_kill_switch: [{ value: null }, { error: 'Service error: WFP unavailable' }],
        get_vpn_status: [{ value: status('disconnected') }, { value: status('connected') }],
      },
      { corvane_kill_switch: 'true' },
    );
    const c = await started(h);
    expect(await c.connect('11')).toEqual({ ok: true });
    expect(c.getState()).toMatchObject({ killSwitch: false, error: KILL_SWITCH_FAILED });
    expect(h.storage.get('corvane_kill_switch')).toBe('false');
    // The next status read keeps that message.
    await c.refreshStatus();
    expect(c.getState().error).toBe(KILL_SWITCH_FAILED);
  });

  test('a second connect while one runs is refused at once', async () => {
    const h = new Harness({ connect_vpn: { hold: true } });
    const c = await started(h);
    const first = c.connect('11');
    expect(await c.connect('11')).toEqual({ ok: false, error: '' });
    h.release('connect_vpn');
    expect(await first).toEqual({ ok: true });
    expect(h.args('connect_vpn')).toHaveLength(1);
  });

  test('a rejection that is not a text fails as "Connection failed"', async () => {
    const h = new Harness({ connect_vpn: { error: { code: 5 } } });
    const c = await started(h);
    expect(await c.connect('11')).toEqual({ ok: false, error: 'Connection failed' });
    expect(c.getState().error).toBe('Connection failed');
    expect(h.events.at(-1)).toEqual({ event: 'connect_failed', props: { protocol: 'wireguard', reason: 'Connection failed' } });
  });
});

describe('a retired server during connect', () => {
  test('SERVER_GONE three times: two switches, then the selection is cleared', async () => {
    const h = new Harness(
      {
        get_servers: { value: [PARIS, PARIS_B, LYON, BERLIN] },
        connect_vpn: (args) => ({
          error: `SERVER_GONE:${(args.request as { server_id: string }).server_id === '11' ? '' : '21'}:retired`,
        }),
      },
      { corvane_server: JSON.stringify(PARIS), corvane_protocol: 'wireguard' },
    );
    const c = await started(h);
    expect(await c.connect('11')).toEqual({ ok: false, error: 'SERVER_GONE:21:retired' });
    // Same city first, then the id the back end named.
    expect(h.args('connect_vpn').map((a) => (a.request as { server_id: string }).server_id)).toEqual(['11', '12', '21']);
    expect(c.getState()).toMatchObject({ selectedServer: null, notice: { key: 'home.serverGone' }, error: null });
    expect(h.storage.has('corvane_server')).toBe(false);
    expect(h.events.map((e) => e.event)).toEqual(['connect_attempt', 'connect_attempt', 'connect_attempt']);
  });

  test('one switch keeps its notice through the new connect', async () => {
    const h = new Harness(
      { get_servers: { value: [PARIS, LYON] }, connect_vpn: [{ error: 'SERVER_GONE::' }, { value: null }] },
      { corvane_server: JSON.stringify(PARIS) },
    );
    const c = await started(h);
    expect(await c.connect('11')).toEqual({ ok: true });
    expect(c.getState()).toMatchObject({
      selectedServer: LYON,
      notice: { key: 'home.serverReplaced', vars: { old: 'Paris', new: 'Lyon' } },
    });
  });
});

describe('cancel and disconnect', () => {
  test('a disconnect overtaking a connect undoes the late answer', async () => {
    const h = new Harness({ connect_vpn: { hold: true } }, { corvane_kill_switch: 'true' });
    const c = await started(h);
    const connecting = c.connect('11');
    await h.flush();
    const disconnecting = c.disconnect();
    await vi.advanceTimersByTimeAsync(500);
    await disconnecting;
    expect(h.args('disable_kill_switch')).toHaveLength(0);
    h.release('connect_vpn');
    expect(await connecting).toEqual({ ok: false, error: 'cancelled' });
    expect(h.args('disconnect_vpn')).toHaveLength(2);
    expect(h.args('disable_kill_switch')).toHaveLength(0);
  });

  test('a disconnect lifts the kill switch first and records the session length', async () => {
    const since = new Date(Date.now() - 90_000).toISOString();
    const h = new Harness({ get_vpn_status: [{ value: status('connected', { connected_since: since }) }, { value: status('disconnected') }] });
    const c = await started(h);
    h.calls.length = 0;
    await c.disconnect();
    expect(h.names()).toEqual(['disable_kill_switch', 'disconnect_vpn', 'get_vpn_status']);
    expect(h.events).toEqual([{ event: 'disconnect_session', props: { duration_s: 90 } }]);
  });
});

describe('the disconnect winding down', () => {
  test('a service check out while the disconnect held the pipe leaves the service available', async () => {
    const h = new Harness({
      check_service: [{ value: true }, { hold: true }, { value: true }],
      get_vpn_status: [{ value: status('connected') }, { value: status('disconnected') }],
    });
    const c = await started(h);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.args('check_service')).toHaveLength(2);
    await c.disconnect();
    // The pipe was busy with the disconnect.
    h.release('check_service', { value: false });
    await h.flush();
    expect(c.getState().serviceAvailable).toBe(true);
    // The next check, with nothing of ours running, counts.
    h.answer('check_service', { value: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.getState().serviceAvailable).toBe(false);
  });

  test('polls answered during the disconnect neither offer Connect early nor undo the request', async () => {
    const h = new Harness(
      {
        // A poll read before the service saw the disconnect, one after it
        // answered, and the disconnect's own read.
        get_vpn_status: [{ value: status('connected') }, { value: status('connected') }, { value: status('disconnected') }],
        disconnect_vpn: { hold: true },
      },
      { corvane_server: JSON.stringify(PARIS) },
    );
    const c = await started(h);
    const disconnecting = c.disconnect();
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.getState().status.state).toBe('disconnected');
    expect(c.getState().isDisconnecting).toBe(true);
    h.release('disconnect_vpn');
    await disconnecting;
    expect(c.getState().isDisconnecting).toBe(false);
    // No reconnect after the user's own disconnect, and the next press connects.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.args('connect_vpn')).toHaveLength(0);
    expect(await c.connect('11')).toEqual({ ok: true });
    expect(h.args('connect_vpn')).toHaveLength(1);
  });
});

describe('status', () => {
  test('traffic speeds from two samples', async () => {
    const h = new Harness({
      get_vpn_status: [
        { value: status('connected', { bytes_received: 1000, bytes_sent: 500 }) },
        { value: status('connected', { bytes_received: 1000, bytes_sent: 500 }) },
        { value: status('connected', { bytes_received: 5000, bytes_sent: 100 }) },
      ],
    });
    const c = await started(h);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.getState().speeds).toEqual({ download: 2000, upload: 0 });
  });

  test('connecting for more than 90 s is forced down', async () => {
    const h = new Harness({ get_vpn_status: { value: status('connecting') } });
    const c = await started(h);
    // The first poll, a second in, notes the time.
    await vi.advanceTimersByTimeAsync(91_000);
    expect(h.args('disconnect_vpn')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(c.getState().error).toBe('Connection timed out');
    expect(h.args('disconnect_vpn')).toHaveLength(1);
    expect(h.logs).toContain('Stuck in connecting state for 90s, forcing disconnect');
  });

  test('a block left with the setting off is lifted once, not again while it stays', async () => {
    const h = new Harness({ get_vpn_status: { value: status('disconnected', { kill_switch_active: true }) } });
    const c = await started(h);
    await h.flush();
    expect(h.args('disable_kill_switch')).toHaveLength(1);
    await c.refreshStatus();
    await c.refreshStatus();
    expect(h.args('disable_kill_switch')).toHaveLength(1);
  });

  test('the service is asked three times at start, a second apart', async () => {
    const h = new Harness({ check_service: [{ value: false }, { error: 'Service error: no pipe' }, { value: false }] });
    const c = h.create();
    c.start();
    await h.flush();
    expect(h.args('check_service')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.args('check_service')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.args('check_service')).toHaveLength(3);
    expect(c.getState()).toMatchObject({ serviceAvailable: false, statusKnown: true });
    expect(h.logs).toContain('Corvane service is not running');
  });
});

describe('choice of server and protocol', () => {
  test('switching protocol clears a selection that lacks it and keeps one that has it', async () => {
    const noXray = { ...PARIS, xray: false };
    const h = new Harness({ get_servers: { value: [noXray, BERLIN] } }, { corvane_server: JSON.stringify(PARIS) });
    const c = await started(h);
    c.setSelectedProtocol('wireguard');
    // The catalogue's fresher record replaces the stored one.
    expect(c.getState().selectedServer).toEqual(noXray);
    c.setSelectedProtocol('xray');
    expect(c.getState().selectedServer).toBeNull();
    expect(h.storage.has('corvane_server')).toBe(false);
    expect(h.storage.get('corvane_protocol')).toBe('xray');
  });

  test('no stored protocol: the region decides and nothing is stored', async () => {
    const h = new Harness();
    const c = await started(h);
    expect(c.getState().selectedProtocol).toBe('wireguard');
    expect(h.storage.has('corvane_protocol')).toBe(false);
  });

  test('unreadable stored settings read as their defaults', async () => {
    const h = new Harness({}, { corvane_server: '{oops', corvane_split_tunnel: '[1', corvane_auto_reconnect: 'no' });
    const c = await started(h);
    expect(c.getState()).toMatchObject({
      selectedServer: null,
      splitTunnel: { mode: 'off', apps: [] },
      autoReconnect: true,
      killSwitch: false,
    });
  });

  test('the probe picks the best among the servers of the protocol', async () => {
    const h = new Harness({
      get_servers: { value: [PARIS, { ...LYON, load: 0.9 }, { ...BERLIN, xray: false }] },
      ping_servers: { value: [{ ip: PARIS.ip, rtt_ms: 40 }, { ip: LYON.ip, rtt_ms: 20 }] },
    }, { corvane_protocol: 'xray' });
    const c = await started(h);
    await c.pingAllServers();
    expect(h.args('ping_servers')).toEqual([{ ips: [PARIS.ip, LYON.ip] }]);
    expect(c.getState()).toMatchObject({ bestServer: PARIS, isPinging: false });
  });

  test('a retired selection is replaced at start with a notice', async () => {
    const h = new Harness(
      {
        get_servers: { value: [PARIS_B, BERLIN] },
        get_server_replacements: { value: { servers: [{ id: 11, replaced_by: null, status: 'retired' }] } },
      },
      { corvane_server: JSON.stringify(PARIS) },
    );
    const c = await started(h);
    await h.flush();
    expect(c.getState()).toMatchObject({
      selectedServer: PARIS_B,
      notice: { key: 'home.serverReplaced', vars: { old: 'Paris', new: 'Paris' } },
    });
  });
});
