import { describe, expect, test } from 'vitest';
import { buildPins } from '../../src/geo/geography';
import {
  autoPick,
  cityChips,
  focusFor,
  frameGlobe,
  homePointOf,
  nextProtocol,
  routeFramed,
} from '../../src/home/globeHomeModel';
import { detectHomeCountry } from '../../src/servers/region';

const FRANKFURT = { id: 21, country: 'Germany', city: 'Frankfurt', load: 0.1, wg: true };
const PARIS_BUSY = { id: 11, country: 'France', city: 'Paris', load: 0.95, wg: true };
const PARIS_IDLE = { id: 12, country: 'France', city: 'Paris', load: 0.05, wg: true };
const LYON = { id: 13, country: 'France', city: 'Lyon', load: 0.1, wg: true };
const TOKYO = { id: 31, country: 'Japan', city: 'Tokyo', load: 0.1, wg: true };
const AMSTERDAM = { id: 41, country: 'Netherlands', city: 'Amsterdam', load: 0.1, wg: true };
const pins = buildPins([FRANKFURT, TOKYO, PARIS_BUSY, PARIS_IDLE, LYON, AMSTERDAM]);

const hints = (timeZone: string | undefined, languages: string[] = []) => ({
  timeZone: () => timeZone,
  languages: () => languages,
});

describe('auto-pick on the first start', () => {
  test('Europe/Paris picks in Paris, the idle server far more often', () => {
    const home = homePointOf(detectHomeCountry(hints('Europe/Paris')));
    expect(home).not.toBeNull();
    // The weights are 0.0525 (busy) and 0.9525 (idle): a low draw falls on
    // the first, everything above 5.2 % on the second.
    expect(autoPick(pins, home, () => 0.01)?.id).toBe(11);
    expect(autoPick(pins, home, () => 0.5)?.id).toBe(12);
  });

  test('without a detected country France comes first, then Germany', () => {
    expect(homePointOf(detectHomeCountry(hints(undefined)))).toBeNull();
    expect(autoPick(pins, null, () => 0.5)?.country).toBe('France');
    const noFrance = buildPins([TOKYO, FRANKFURT]);
    expect(autoPick(noFrance, null, () => 0.5)?.city).toBe('Frankfurt');
  });

  test('no pins, no pick', () => expect(autoPick([], null)).toBeNull());
});

describe('city chips', () => {
  test('the shown pin first, then one per new country, at most three', () => {
    const paris = pins.find((p) => p.city === 'Paris')!;
    const chips = cityChips(pins, paris, homePointOf('FR'));
    // Lyon is nearer but French; Amsterdam is nearer Paris than Frankfurt.
    expect(chips.map((p) => p.city)).toEqual(['Paris', 'Amsterdam', 'Frankfurt']);
  });
});

describe('framing', () => {
  const frame = frameGlobe(420, 680, 90, 150);
  const paris = homePointOf('FR')!;
  const tokyo = pins.find((p) => p.city === 'Tokyo')!.c;
  const frankfurt = pins.find((p) => p.city === 'Frankfurt')!.c;

  test('the globe fits between the header and the card', () => {
    expect(frame).toEqual({ top: 96, availableHeight: 370, r: 179, cx: 210, cy: 281 });
    // A tiny window keeps the floor sizes.
    expect(frameGlobe(100, 200, 0, 0)).toMatchObject({ availableHeight: 160, r: 90 });
  });

  test('the same city at both ends is not framed: the target close up', () => {
    const nearParis = { lon: paris.lon + 0.5, lat: paris.lat };
    expect(routeFramed(paris, nearParis, false)).toBe(false);
    expect(focusFor(paris, nearParis, null, frame, 420)).toEqual({ framed: false, focusPoint: nearParis, restZoom: 2.2 });
  });

  test('half the world away is not framed either; a marked pin takes the focus', () => {
    expect(routeFramed(paris, { lon: paris.lon + 180, lat: -paris.lat }, false)).toBe(false);
    expect(routeFramed(paris, frankfurt, true)).toBe(false);
    const other = { lon: 10, lat: 10 };
    expect(focusFor(paris, frankfurt, other, frame, 420).focusPoint).toBe(other);
  });

  test('a framed route looks at its middle, a little lowered, at a zoom keeping both ends inside', () => {
    const f = focusFor(paris, tokyo, null, frame, 420);
    expect(f.framed).toBe(true);
    expect(f.restZoom).toBeGreaterThanOrEqual(1);
    expect(f.restZoom).toBeLessThanOrEqual(2.6);
    expect(Math.round(f.restZoom * 20)).toBeCloseTo(f.restZoom * 20, 6);
    expect(f.focusPoint!.lat).toBe(Math.round(f.focusPoint!.lat * 100) / 100);
    // Before the width is known the zoom stays at rest.
    expect(focusFor(paris, tokyo, null, frame, 0).restZoom).toBe(1);
  });

  test('without any point there is nothing to focus', () => {
    expect(focusFor(null, null, null, frame, 420)).toEqual({ framed: false, focusPoint: null, restZoom: 1 });
  });
});

describe('next protocol', () => {
  test.each([
    ['wireguard', { wg: true, xray: true, shadowsocks: true }, 'xray'],
    ['xray', { wg: true, xray: true, shadowsocks: false }, 'wireguard'],
    ['shadowsocks', { wg: false, xray: true, shadowsocks: true }, 'xray'],
    ['wireguard', { wg: true }, null],
  ] as const)('after %s on %j', (current, server, next) => {
    expect(nextProtocol(current, server)).toBe(next);
  });

  test('no server, no protocol', () => expect(nextProtocol('wireguard', null)).toBeNull());
});
