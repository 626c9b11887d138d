import type { Server } from '../servers/server';
import { CITY_POINTS, COUNTRY_POINTS } from './geoTables';

export interface GeoPoint {
  lon: number;
  lat: number;
  // The normalised city, when the point was spread around its country's.
  approx?: string;
}

export interface Pin {
  key: string;
  c: GeoPoint;
  city: string;
  country: string;
  servers: Server[];
}

const COMBINING_MARKS = /[\u0300-\u036f]/g;

export function normaliseName(text: string | null | undefined): string {
  let s = text ?? '';
  try {
    s = s.normalize('NFD').replace(COMBINING_MARKS, '');
  } catch {
    // left as it is
  }
  return s
    .toLowerCase()
    .replace(/[^a-z ]+/g, ' ')
    .replace(/ +/g, ' ')
    .trim();
}

// A coordinate counts only when it is a finite number, or a text that
// reads wholly as one: Number(null) and Number("") are 0 and would put a
// server at 0,0.
export function coordinate(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

const lookup = (table: Readonly<Record<string, readonly [number, number]>>, key: string) =>
  key !== '' && Object.hasOwn(table, key) ? table[key] : undefined;

// The 31-based string hash, kept as a signed 32-bit value at every step.
function cityHash(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return h >>> 0;
}

const RAD = Math.PI / 180;

export function locateServer(server: Server): GeoPoint | null {
  const lat = coordinate(server.lat);
  const lon = coordinate(server.lon);
  if (lat !== null && lon !== null) return { lon, lat };

  const city = normaliseName(server.city);
  const cityPoint = lookup(CITY_POINTS, city);
  if (cityPoint) return { lon: cityPoint[0], lat: cityPoint[1] };

  const countryPoint = lookup(COUNTRY_POINTS, normaliseName(server.country));
  if (!countryPoint) return null;
  const [cLon, cLat] = countryPoint;
  if (city === '' || lookup(COUNTRY_POINTS, city) === countryPoint) return { lon: cLon, lat: cLat };

  // Unlisted cities of one country get distinct places that stay put.
  const h = cityHash(city);
  const angle = (h % 360) * RAD;
  const distance = 1 + ((h >>> 9) % 100) / 100;
  const f = Math.max(0.3, Math.cos(cLat * RAD));
  return {
    lon: cLon + (Math.cos(angle) * distance) / f,
    lat: cLat + Math.sin(angle) * distance,
    approx: city,
  };
}

function pinCity(server: Server): string {
  const city = (server.city ?? '').replace(/\s*\d+$/, '');
  return city || server.country || '';
}

// The key of the pin a point belongs to.
export function pinKeyOf(point: GeoPoint): string {
  const key = `${point.lon.toFixed(1)},${point.lat.toFixed(1)}`;
  return point.approx !== undefined ? `${key}~${point.approx}` : key;
}

export function buildPins(servers: readonly Server[]): Pin[] {
  const pins = new Map<string, Pin>();
  for (const server of servers) {
    const point = locateServer(server);
    if (!point) continue;
    const key = pinKeyOf(point);
    const pin = pins.get(key);
    if (pin) pin.servers.push(server);
    else pins.set(key, { key, c: point, city: pinCity(server), country: server.country ?? '', servers: [server] });
  }
  return [...pins.values()];
}

export function loadWeight(load: unknown): number {
  const l = typeof load === 'number' && Number.isFinite(load) ? Math.max(0, load) : 0.5;
  return l >= 1 ? 0.02 : (1 - l) ** 2 + 0.05;
}

// A random server, idle ones far likelier than busy ones.
export function pickByLoad(servers: readonly Server[], random: () => number = Math.random): Server | null {
  if (servers.length === 0) return null;
  const weights = servers.map((s) => loadWeight(s.load));
  let u = random() * weights.reduce((a, b) => a + b, 0);
  for (let i = 0; i < servers.length; i++) {
    u -= weights[i];
    if (u <= 0) return servers[i];
  }
  return servers[servers.length - 1];
}

function unitVector(p: GeoPoint): [number, number, number] {
  const lat = p.lat * RAD;
  const lon = p.lon * RAD;
  return [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)];
}

const clamp1 = (x: number) => Math.min(1, Math.max(-1, x));

export function angleBetween(a: GeoPoint, b: GeoPoint): number {
  const [ax, ay, az] = unitVector(a);
  const [bx, by, bz] = unitVector(b);
  return Math.acos(clamp1(ax * bx + ay * by + az * bz));
}

export function slerpPoint(a: GeoPoint, b: GeoPoint, f: number): GeoPoint {
  const angle = angleBetween(a, b);
  if (angle < 1e-9) return a;
  const wa = Math.sin((1 - f) * angle) / Math.sin(angle);
  const wb = Math.sin(f * angle) / Math.sin(angle);
  const va = unitVector(a);
  const vb = unitVector(b);
  const [x, y, z] = [0, 1, 2].map((i) => wa * va[i] + wb * vb[i]);
  return { lon: Math.atan2(y, x) / RAD, lat: Math.asin(clamp1(z)) / RAD };
}
