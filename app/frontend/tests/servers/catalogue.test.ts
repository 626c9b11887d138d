import { describe, expect, test } from 'vitest';
import { pickBestServer, serverScore } from '../../src/servers/bestServer';
import { countryLabel } from '../../src/servers/countryLabel';
import { flagUrlFor, GLOBE_FLAG } from '../../src/servers/flags';
import { defaultProtocol, detectHomeCountry } from '../../src/servers/region';
import { CAPITALS, TIME_ZONE_COUNTRY } from '../../src/servers/regionTables';
import { pickReplacement } from '../../src/servers/replacement';
import { serverTextId, supportsProtocol, type Server } from '../../src/servers/server';

describe('best server', () => {
  test.each([
    [40, 0.2, 70],
    [20, 0.9, 155],
    [10, undefined, 85],
    [10, null, 85],
    [10, -1, 85],
    [10, 3, 235],
  ])('rtt %d at load %s scores %d', (rtt, load, score) => {
    expect(serverScore(rtt, load)).toBeCloseTo(score);
  });

  const a: Server = { id: 1, ip: '10.0.0.1', load: 0.2 };
  const b: Server = { id: 2, ip: '10.0.0.2', load: 0.9 };
  const c: Server = { id: 3, ip: '10.0.0.3' };

  test('the lowest score wins; no answer is no candidate; a tie goes to catalogue order', () => {
    expect(pickBestServer([b, a], { '10.0.0.1': 40, '10.0.0.2': 20 })).toBe(a);
    expect(pickBestServer([a, b], { '10.0.0.1': null, '10.0.0.2': 20 })).toBe(b);
    expect(pickBestServer([a, b], {})).toBeNull();
    // Without a load a server counts half loaded: 20 + 75 = 95 against 40 + 30 = 70.
    expect(pickBestServer([c, a], { '10.0.0.3': 20, '10.0.0.1': 40 })).toBe(a);
    // Both score 70.
    expect(pickBestServer([c, a], { '10.0.0.3': -5, '10.0.0.1': 40 })).toBe(c);
    expect(pickBestServer([a, c], { '10.0.0.3': -5, '10.0.0.1': 40 })).toBe(a);
  });
});

describe('replacement of a retired server', () => {
  const old: Server = { id: 7, country: 'France', city: 'Paris', wg: true, xray: true };
  const list: Server[] = [
    { id: 1, country: 'Germany', city: 'Berlin', wg: true },
    { id: 2, country: 'France', city: 'Lyon', wg: true },
    { id: 3, country: 'France', city: 'Paris', wg: false, xray: true },
    { id: 4, country: 'France', city: 'Paris', wg: true },
    { vps_id: 'v9', id: 9, country: 'Spain', city: 'Madrid', wg: true },
  ];

  test.each([
    ['the wanted id first', list, 'v9', 'wireguard', 'v9'],
    ['a wanted id that does not offer the protocol is passed over', list, '3', 'wireguard', '4'],
    ['else the same city', list, '', 'wireguard', '4'],
    ['else the same country', list.filter((s) => s.id !== 4), '', 'wireguard', '2'],
    ['the protocol decides who is a candidate', list, '', 'xray', '3'],
    ['else none', [list[0]], '', 'wireguard', ''],
    ['the old server itself is never its replacement', [{ ...old }], '7', 'wireguard', ''],
  ])('%s', (_, servers, wanted, protocol, expected) => {
    expect(serverTextId(pickReplacement(servers, wanted, old, protocol))).toBe(expected);
  });
});

describe('server records', () => {
  test('text id prefers vps_id; protocols by their flags', () => {
    expect(serverTextId({ vps_id: 'ab', id: 3 })).toBe('ab');
    expect(serverTextId({ id: 3 })).toBe('3');
    expect(serverTextId({})).toBe('');
    const s: Server = { wg: true, xray: false, shadowsocks: true, ovpn: false };
    expect(['wireguard', 'xray', 'shadowsocks', 'openvpn', 'other'].map((p) => supportsProtocol(s, p))).toEqual([
      true,
      false,
      true,
      false,
      true,
    ]);
    expect(supportsProtocol(null, 'other')).toBe(false);
  });
});

describe('home region', () => {
  const hints = (timeZone: string | undefined, languages: string[]) => ({
    timeZone: () => timeZone,
    languages: () => languages,
  });

  test('the tables hold every row', () => {
    expect(TIME_ZONE_COUNTRY.size).toBe(125);
    expect(Object.keys(CAPITALS)).toHaveLength(95);
    expect(CAPITALS.US).toEqual([-77.04, 38.9]);
  });

  test.each([
    ['Asia/Tehran', ['en-US'], 'IR', 'xray'],
    ['Europe/Paris', ['ru-RU'], 'FR', 'wireguard'],
    ['Europe/Kyiv', [], 'UA', 'wireguard'],
    ['Atlantis/Nowhere', ['ru-RU'], 'RU', 'xray'],
    [undefined, ['zh_CN'], 'CN', 'xray'],
    ['Atlantis/Nowhere', ['en', 'fr-XX', 'de-AT'], 'AT', 'wireguard'],
    ['Atlantis/Nowhere', ['EN-us', 'english-US'], null, 'wireguard'],
  ])('time zone %s with %j: %s, %s', (zone, langs, country, protocol) => {
    expect(detectHomeCountry(hints(zone, langs))).toBe(country);
    expect(defaultProtocol(hints(zone, langs))).toBe(protocol);
  });

  test('a detection that throws gives WireGuard', () => {
    const broken = {
      timeZone: () => {
        throw new RangeError('no time zone');
      },
      languages: () => [],
    };
    expect(defaultProtocol(broken)).toBe('wireguard');
  });
});

describe('country labels', () => {
  test.each([
    ['Hong Kong', 'en', 'Hong Kong'],
    ['hong kong ', 'ru', 'Гонконг'],
    ['Hong Kong', 'zh', '香港'],
    ['United States', 'en', 'USA'],
    ['USA', 'ru', 'США'],
    ['United Kingdom', 'en', 'UK'],
    ['UAE', 'en', 'UAE'],
    ['South Korea', 'ru', 'Южная Корея'],
    ['Germany', 'fr', 'Allemagne'],
    ['Germany', 'zh', '德国'],
    ['Singapore', 'ru', 'Сингапур'],
    ['Atlantis', 'fr', 'Atlantis'],
    ['', 'en', ''],
  ])('%j in %s reads %j', (name, lang, label) => {
    expect(countryLabel(name, lang)).toBe(label);
  });
});

describe('flags', () => {
  test.each([
    [null, GLOBE_FLAG],
    ['', GLOBE_FLAG],
    ['France', '/assets/flags/FranceR.png'],
    ['Hong Kong', '/assets/flags/HongKongR.png'],
    ['South Korea', '/assets/flags/KoreaR.png'],
    ['New Zealand', '/assets/flags/NewZealandR.png'],
    ['Czech Republic', 'https://api.x.test/static/flags/Czech%20RepublicR.png'],
    ['france', 'https://api.x.test/static/flags/franceR.png'],
  ])('%j → %s', (country, url) => {
    expect(flagUrlFor(country, 'https://api.x.test')).toBe(url);
  });
});
