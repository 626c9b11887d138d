import { describe, expect, test } from 'vitest';
import {
  effectiveSplit,
  killSwitchPort,
  normaliseSplitTunnel,
  parseSplitTunnel,
  reconnectDelayMs,
  tunnelInterface,
} from '../../src/vpn/connectionSettings';

describe('connection settings', () => {
  test('reconnect waits', () => {
    expect([0, 1, 2, 3, 4, 5].map(reconnectDelayMs)).toEqual([5000, 5000, 8000, 16000, 30000, 30000]);
  });

  test.each([
    [null, { mode: 'off', apps: [] }],
    ['not json', { mode: 'off', apps: [] }],
    ['"exclude"', { mode: 'off', apps: [] }],
    ['{"mode":"bypass","apps":["a.exe"]}', { mode: 'off', apps: ['a.exe'] }],
    ['{"mode":"include","apps":["a.exe"," ",3,"a.exe"]}', { mode: 'include', apps: ['a.exe', 'a.exe'] }],
    [JSON.stringify({ mode: 'exclude', apps: Array.from({ length: 250 }, (_, i) => `${i}.exe`) }), 200],
  ])('stored split %s reads as %j', (stored, expected) => {
    const split = parseSplitTunnel(stored);
    if (typeof expected === 'number') expect(split.apps).toHaveLength(expected);
    else expect(split).toEqual(expected);
  });

  test('setting split rules trims, drops blanks and duplicates, and does not cap', () => {
    const apps = [' chrome.exe ', '', 'chrome.exe', 'Chrome.exe', 5, ...Array.from({ length: 250 }, (_, i) => `${i}.exe`)];
    const split = normaliseSplitTunnel({ mode: 'exclude', apps });
    expect(split.apps.slice(0, 2)).toEqual(['chrome.exe', 'Chrome.exe']);
    expect(split.apps).toHaveLength(252);
    expect(normaliseSplitTunnel({ mode: 'all', apps: 'x' })).toEqual({ mode: 'off', apps: [] });
  });

  test.each([
    ['wireguard', { mode: 'exclude', apps: ['a.exe'] }, null],
    ['xray', { mode: 'off', apps: ['a.exe'] }, null],
    ['xray', { mode: 'include', apps: [] }, null],
    ['xray', { mode: 'include', apps: ['a.exe'] }, { mode: 'include', apps: ['a.exe'] }],
    ['shadowsocks', { mode: 'exclude', apps: ['a.exe'] }, { mode: 'exclude', apps: ['a.exe'] }],
  ] as const)('%s with %j carries %j', (protocol, split, expected) => {
    expect(effectiveSplit(protocol, { mode: split.mode, apps: [...split.apps] })).toEqual(expected);
  });

  test('kill-switch port and tunnel interface by protocol', () => {
    expect(['wireguard', 'shadowsocks', 'xray', 'openvpn'].map((p) => killSwitchPort(null, p))).toEqual([51820, 2053, 443, 443]);
    expect(killSwitchPort(8443, 'wireguard')).toBe(8443);
    expect(['wireguard', 'xray', 'shadowsocks'].map(tunnelInterface)).toEqual(['corvane0', 'corvane-tun', 'corvane-tun']);
  });
});
