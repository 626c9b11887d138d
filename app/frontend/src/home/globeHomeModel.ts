import { angleBetween, pickByLoad, slerpPoint, type GeoPoint, type Pin } from '../geo/geography';
import { countryCode } from '../servers/countryLabel';
import { CAPITALS } from '../servers/regionTables';
import { PROTOCOLS, supportsProtocol, type Protocol, type Server } from '../servers/server';

export function homePointOf(code: string | null): GeoPoint | null {
  if (!code || !Object.hasOwn(CAPITALS, code)) return null;
  const [lon, lat] = CAPITALS[code];
  return { lon, lat };
}

// Pins by distance to a point; without one, France first, Germany second.
export function nearestPins(pins: readonly Pin[], ref: GeoPoint | null): Pin[] {
  if (ref) {
    return pins
      .map((p, i) => ({ p, i, d: angleBetween(p.c, ref) }))
      .sort((a, b) => a.d - b.d || a.i - b.i)
      .map((x) => x.p);
  }
  const rank = (p: Pin) => {
    const code = countryCode(p.country);
    return code === 'FR' ? 0 : code === 'DE' ? 1 : 2;
  };
  return pins
    .map((p, i) => ({ p, i }))
    .sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i)
    .map((x) => x.p);
}

export function autoPick(pins: readonly Pin[], home: GeoPoint | null, random?: () => number): Server | null {
  const nearest = nearestPins(pins, home)[0];
  return nearest ? pickByLoad(nearest.servers, random) : null;
}

const CHIP_CANDIDATES = 8;
const MAX_CHIPS = 3;

export function cityChips(pins: readonly Pin[], shown: Pin | null, ref: GeoPoint | null): Pin[] {
  const chips: Pin[] = shown ? [shown] : [];
  const countries = new Set(chips.map((p) => p.country));
  for (const pin of nearestPins(pins, ref).slice(0, CHIP_CANDIDATES)) {
    if (chips.length >= MAX_CHIPS) break;
    if (countries.has(pin.country)) continue;
    countries.add(pin.country);
    chips.push(pin);
  }
  return chips;
}

// After the selected protocol, round the list, the first the server offers.
export function nextProtocol(current: Protocol, server: Server | null): Protocol | null {
  if (!server) return null;
  const at = PROTOCOLS.findIndex((p) => p.key === current);
  for (let step = 1; step < PROTOCOLS.length; step++) {
    const candidate = PROTOCOLS[(at + step) % PROTOCOLS.length].key;
    if (supportsProtocol(server, candidate)) return candidate;
  }
  return null;
}

export interface Frame {
  top: number;
  availableHeight: number;
  r: number;
  cx: number;
  cy: number;
}

const NAV_SPACE = 82;

export function frameGlobe(width: number, windowHeight: number, headerHeight: number, cardHeight: number): Frame {
  const top = headerHeight + 6;
  const availableHeight = Math.max(160, windowHeight - NAV_SPACE - cardHeight + 18 - top);
  const r = Math.round(Math.max(90, Math.min(0.44 * width, availableHeight / 2 - 6)));
  return { top, availableHeight, r, cx: Math.round(width / 2), cy: Math.round(top + availableHeight / 2) };
}

export interface Focus {
  framed: boolean;
  focusPoint: GeoPoint | null;
  restZoom: number;
}

const RAD = Math.PI / 180;
const MIN_FRAMED = 0.12;
const MAX_FRAMED = 2;

export function routeFramed(home: GeoPoint | null, target: GeoPoint | null, otherPin: boolean): boolean {
  if (!home || !target || otherPin) return false;
  const angle = angleBetween(home, target);
  return angle >= MIN_FRAMED && angle <= MAX_FRAMED;
}

// Where the globe looks and how close: the route's middle at the closest
// zoom that keeps both ends clear of the edges, else a single point close up.
export function focusFor(
  home: GeoPoint | null,
  target: GeoPoint | null,
  other: GeoPoint | null,
  frame: Frame,
  width: number,
): Focus {
  const framed = routeFramed(home, target, other !== null);
  if (framed && home && target) {
    const mid = slerpPoint(home, target, 0.5);
    if (width <= 0) return { framed, focusPoint: mid, restZoom: 1 };
    const lon0 = mid.lon * RAD;
    const lat0 = mid.lat * RAD;
    let zoom = Infinity;
    for (const end of [home, target]) {
      const lon = end.lon * RAD;
      const lat = end.lat * RAD;
      const h = Math.abs(Math.cos(lat) * Math.sin(lon - lon0));
      const v = Math.abs(Math.cos(lat0) * Math.sin(lat) - Math.sin(lat0) * Math.cos(lat) * Math.cos(lon - lon0));
      if (h > 0) zoom = Math.min(zoom, (width / 2 - 72) / (frame.r * h));
      if (v > 0) zoom = Math.min(zoom, (frame.availableHeight / 2 - 42) / (frame.r * v));
    }
    zoom = Math.round(Math.min(2.6, Math.max(1, zoom)) / 0.05) * 0.05;
    zoom = Math.round(zoom * 100) / 100;
    const lowered = Math.max(-85, mid.lat - (12 / (frame.r * zoom)) / RAD);
    return { framed, focusPoint: { lon: mid.lon, lat: Math.round(lowered * 100) / 100 }, restZoom: zoom };
  }
  const focusPoint = other ?? target ?? home;
  if (!focusPoint || width <= 0) return { framed, focusPoint, restZoom: 1 };
  return { framed, focusPoint, restZoom: 2.2 };
}

export const focusKeyOf = (p: GeoPoint | null) => (p ? `${p.lon.toFixed(1)},${p.lat.toFixed(1)}` : '');
