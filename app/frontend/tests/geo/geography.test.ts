import { describe, expect, test } from 'vitest';
import {
  angleBetween,
  buildPins,
  coordinate,
  loadWeight,
  locateServer,
  normaliseName,
  pickByLoad,
  slerpPoint,
} from '../../src/geo/geography';
import { CITY_POINTS, COUNTRY_POINTS } from '../../src/geo/geoTables';
import type { Server } from '../../src/servers/server';

describe('names and tables', () => {
  test.each([
    ['São Paulo', 'sao paulo'],
    ['  Paris 2 ', 'paris'],
    ['Düsseldorf', 'dusseldorf'],
    ['St. Louis', 'st louis'],
    ['Ho-Chi-Minh  City', 'ho chi minh city'],
    ['S\u00e3o\tPaulo', 'sao paulo'],
    ['', ''],
  ])('%j normalises to %j', (text, name) => {
    expect(normaliseName(text)).toBe(name);
  });

  test('the tables hold every row and alternative names share a point', () => {
    expect(Object.keys(CITY_POINTS)).toHaveLength(120);
    expect(Object.keys(COUNTRY_POINTS)).toHaveLength(63);
    expect(CITY_POINTS['s o paulo']).toEqual(CITY_POINTS['sao paulo']);
    expect(CITY_POINTS.kiev).toEqual(CITY_POINTS.kyiv);
    expect(COUNTRY_POINTS.usa).toEqual([-98.5, 39.8]);
  });
});

describe('coordinates', () => {
  test.each([
    [48.1, 48.1],
    ['48.1', 48.1],
    [' -11.6 ', -11.6],
    [0, 0],
    ['0', 0],
    [null, null],
    ['', null],
    ['   ', null],
    ['48.1N', null],
    [NaN, null],
    [Infinity, null],
    ['Infinity', null],
    [true, null],
    [[48], null],
    [undefined, null],
  ])('%j counts as %j', (value, expected) => {
    expect(coordinate(value)).toBe(expected);
  });
});

describe('locateServer', () => {
  test('coordinates of the record, texts that read as numbers included', () => {
    expect(locateServer({ city: 'Paris', country: 'France', lat: '48.1', lon: '11.6' })).toEqual({ lon: 11.6, lat: 48.1 });
    expect(locateServer({ city: 'Paris', country: 'France', lat: 0, lon: 0 })).toEqual({ lon: 0, lat: 0 });
  });

  test('coordinates that do not count fall back to the tables, never to 0,0', () => {
    for (const bad of [{ lat: null, lon: null }, { lat: '', lon: '' }, { lat: '48.1', lon: '' }, { lat: 48.1 }]) {
      expect(locateServer({ city: 'Paris', country: 'France', ...bad })).toEqual({ lon: 2.35, lat: 48.86 });
    }
  });

  test('a city of the table, whatever its country', () => {
    expect(locateServer({ city: 'Paris 2', country: 'France' })).toEqual({ lon: 2.35, lat: 48.86 });
    expect(locateServer({ city: 'Hesse', country: 'Nowhere' })).toEqual({ lon: 8.65, lat: 50.65 });
  });

  test('the country point for no city or a city named like its country', () => {
    expect(locateServer({ city: '', country: 'Germany' })).toEqual({ lon: 10.4, lat: 51.1 });
    expect(locateServer({ country: 'czechia' })).toEqual({ lon: 14.42, lat: 50.08 });
    expect(locateServer({ city: 'Czechia', country: 'Czechia' })).toEqual({ lon: 14.42, lat: 50.08 });
  });

  test('an unlisted city is spread 1 to 2 degrees around its country, the same every time', () => {
    const spots = ['Leipzig', 'Bremen', 'Kassel', 'Ulm'].map((city) => locateServer({ city, country: 'Germany' })!);
    const again = ['Leipzig', 'Bremen', 'Kassel', 'Ulm'].map((city) => locateServer({ city, country: 'Germany' })!);
    expect(again).toEqual(spots);
    expect(new Set(spots.map((p) => `${p.lon},${p.lat}`)).size).toBe(4);
    const f = Math.max(0.3, Math.cos((51.1 * Math.PI) / 180));
    for (const p of spots) {
      const d = Math.hypot((p.lon - 10.4) * f, p.lat - 51.1);
      expect(d).toBeGreaterThanOrEqual(1 - 1e-9);
      expect(d).toBeLessThan(2);
    }
    expect(spots[0].approx).toBe('leipzig');
  });

  test('a known spread point: the hash is held as a signed 32-bit value', () => {
    // h("leipzig") = 31-hash with 32-bit wrap-around, read unsigned.
    let h = 0;
    for (const ch of 'leipzig') h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
    const u = h >>> 0;
    const angle = ((u % 360) * Math.PI) / 180;
    const dist = 1 + ((u >>> 9) % 100) / 100;
    const f = Math.cos((51.1 * Math.PI) / 180);
    const p = locateServer({ city: 'Leipzig', country: 'Germany' })!;
    expect(p.lon).toBeCloseTo(10.4 + (Math.cos(angle) * dist) / f, 10);
    expect(p.lat).toBeCloseTo(51.1 + Math.sin(angle) * dist, 10);
  });

  test('an unknown country without coordinates is left off', () => {
    expect(locateServer({ city: 'Atlantis City', country: 'Atlantis' })).toBeNull();
    expect(locateServer({})).toBeNull();
  });
});

describe('buildPins', () => {
  test('servers at one point share a pin named after the first, digits dropped', () => {
    const servers: Server[] = [
      { id: 1, city: 'Falkenstein 2', country: 'Germany' },
      { id: 2, city: 'Paris 2', country: 'France' },
      { id: 3, city: 'Falkenstein', country: 'Germany' },
      { id: 4, city: 'Leipzig', country: 'Germany' },
      { id: 5, city: 'Atlantis City', country: 'Atlantis' },
      { id: 6, city: '7', country: 'Germany', lat: 50.48, lon: 12.37 },
    ];
    const pins = buildPins(servers);
    expect(pins.map((p) => [p.key, p.city, p.country, p.servers.map((s) => s.id)])).toEqual([
      ['12.4,50.5', 'Falkenstein', 'Germany', [1, 3, 6]],
      ['2.4,48.9', 'Paris', 'France', [2]],
      [expect.stringMatching(/^\d+\.\d,\d+\.\d~leipzig$/), 'Leipzig', 'Germany', [4]],
    ]);
  });

  test('a pin whose city is only digits is named after its country', () => {
    expect(buildPins([{ city: '42', country: 'Germany' }])[0].city).toBe('Germany');
  });
});

describe('pickByLoad', () => {
  test.each([
    [0, 1.05],
    [0.5, 0.3],
    [1, 0.02],
    [2, 0.02],
    [-1, 1.05],
    [undefined, 0.3],
    [NaN, 0.3],
  ])('load %s weighs %d', (load, weight) => {
    expect(loadWeight(load)).toBeCloseTo(weight);
  });

  const servers: Server[] = [
    { id: 'idle', load: 0 },
    { id: 'half', load: 0.5 },
    { id: 'full', load: 1 },
  ];
  const total = 1.05 + 0.3 + 0.02;

  test.each([
    [0, 'idle'],
    [1.05 / total - 1e-9, 'idle'],
    [1.06 / total, 'half'],
    [1.36 / total, 'full'],
    [0.999999, 'full'],
    [1, 'full'],
  ])('a draw of %d picks %s', (u, id) => {
    expect(pickByLoad(servers, () => u)?.id).toBe(id);
  });

  test('no server, no pick', () => {
    expect(pickByLoad([], () => 0.5)).toBeNull();
  });
});

describe('great circles', () => {
  const paris = { lon: 2.35, lat: 48.86 };
  const newYork = { lon: -74, lat: 40.71 };

  test('angles and mid-points', () => {
    expect(angleBetween(paris, paris)).toBe(0);
    expect(angleBetween({ lon: 0, lat: 0 }, { lon: 90, lat: 0 })).toBeCloseTo(Math.PI / 2);
    expect(angleBetween({ lon: 0, lat: 90 }, { lon: 0, lat: -90 })).toBeCloseTo(Math.PI);
    expect(slerpPoint(paris, paris, 0.5)).toBe(paris);
    const mid = slerpPoint({ lon: 0, lat: 0 }, { lon: 90, lat: 0 }, 0.5);
    expect(mid.lon).toBeCloseTo(45);
    expect(mid.lat).toBeCloseTo(0);
    const end = slerpPoint(paris, newYork, 1);
    expect(end.lon).toBeCloseTo(-74);
    expect(end.lat).toBeCloseTo(40.71);
    const half = slerpPoint(paris, newYork, 0.5);
    expect(angleBetween(paris, half)).toBeCloseTo(angleBetween(half, newYork));
  });
});
