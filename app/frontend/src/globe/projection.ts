import type { GeoPoint } from '../geo/geography';

export const RAD = Math.PI / 180;
export const ZOOM_MIN = 0.85;
export const ZOOM_MAX = 5;
export const LAT_MIN = -60;
export const LAT_MAX = 75;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
export const clampLat = (lat: number) => Math.min(LAT_MAX, Math.max(LAT_MIN, lat));
export const easeOutCubic = (t: number) => 1 - (1 - t) ** 3;

export type Vec3 = [number, number, number];

export function unit(lon: number, lat: number): Vec3 {
  const la = lat * RAD;
  const lo = lon * RAD;
  return [Math.cos(la) * Math.cos(lo), Math.cos(la) * Math.sin(lo), Math.sin(la)];
}

export interface View {
  lon: number;
  lat: number;
  cx: number;
  cy: number;
  // The radius at the current zoom.
  R: number;
}

// Orthographic projection: east of the centre to the right, north up; a
// depth above 0 is on the near side and the centre itself has depth 1.
export class Projector {
  sl = 0;
  cl = 1;
  sp = 0;
  cp = 1;
  cx = 0;
  cy = 0;
  R = 1;
  x = 0;
  y = 0;
  depth = 0;

  set(view: View): this {
    this.sl = Math.sin(view.lon * RAD);
    this.cl = Math.cos(view.lon * RAD);
    this.sp = Math.sin(view.lat * RAD);
    this.cp = Math.cos(view.lat * RAD);
    this.cx = view.cx;
    this.cy = view.cy;
    this.R = view.R;
    return this;
  }

  // Writes the result into x, y and depth: no allocation per point.
  project(vx: number, vy: number, vz: number): void {
    const b = vx * this.cl + vy * this.sl;
    this.x = this.cx + this.R * (vy * this.cl - vx * this.sl);
    this.y = this.cy - this.R * (this.cp * vz - this.sp * b);
    this.depth = this.sp * vz + this.cp * b;
  }
}

function slerp(a: Vec3, b: Vec3, w: number, q: number): Vec3 {
  const s = Math.sin(w);
  const wa = Math.sin((1 - q) * w) / s;
  const wb = Math.sin(q * w) / s;
  return [wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2]];
}

const ARC_STEPS = 48;
const ARC_MIN_PX = 20;

// The route as SVG path commands, lifted off the surface towards its middle.
export function arcPath(origin: GeoPoint, target: GeoPoint, view: View, progress = 1): string {
  const a = unit(origin.lon, origin.lat);
  const b = unit(target.lon, target.lat);
  const w = Math.acos(Math.min(1, Math.max(-1, a[0] * b[0] + a[1] * b[1] + a[2] * b[2])));
  if (w * view.R < ARC_MIN_PX) return '';
  const lift = 0.05 + Math.min(0.3, 0.2 * w);
  const p = new Projector().set(view);
  const last = Math.max(1, Math.round(ARC_STEPS * progress));
  const parts: string[] = [];
  let penUp = true;
  let points = 0;
  for (let i = 0; i <= last; i++) {
    const q = i / ARC_STEPS;
    const v = slerp(a, b, w, q);
    p.project(v[0], v[1], v[2]);
    if (p.depth <= 0.02) {
      penUp = true;
      continue;
    }
    const f = 1 + lift * Math.sin(Math.PI * q);
    const x = view.cx + (p.x - view.cx) * f;
    const y = view.cy + (p.y - view.cy) * f;
    parts.push(`${penUp ? 'M' : 'L'}${x.toFixed(1)} ${y.toFixed(1)}`);
    penUp = false;
    points++;
  }
  return points < 2 ? '' : parts.join(' ');
}

export interface Star {
  x: number;
  y: number;
  bright: boolean;
}

// The same size always gives the same sky.
export function starField(width: number, height: number): Star[] {
  let state = 7;
  const draw = () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
  const stars: Star[] = [];
  const count = Math.round((width * height) / 2600);
  for (let i = 0; i < count; i++) {
    const x = draw() * width;
    const y = draw() * height * 0.85;
    stars.push({ x, y, bright: draw() > 0.8 });
  }
  return stars;
}

export interface DotGrid {
  // Flat unit vectors, three numbers per dot.
  dots: Float32Array;
  rowLats: number[];
  // Index of each row's first dot, and one past the last row.
  rowStart: number[];
}

const SEAM = -30.0123;

const wrap180 = (d: number) => {
  let x = (d + 180) % 360;
  if (x < 0) x += 360;
  return x - 180;
};
// Longitude measured eastward from the seam, in [0, 360).
const fromSeam = (lon: number) => {
  let x = (lon - SEAM) % 360;
  if (x < 0) x += 360;
  return x;
};

// Land dot longitudes on rows of a fixed step, from rings of [lon, lat]
// points: each row is cut by the rings' edges and filled between pairs of
// crossings. Longitudes rise from the seam and may pass 180.
export function gridLongitudes(
  rings: ReadonlyArray<ReadonlyArray<readonly [number, number]>>,
  step: number,
): { rowLats: number[]; rows: number[][] } {
  const count = Math.round(136 / step);
  const rowLats = Array.from({ length: count }, (_, k) => -55.5 + step / 2 + k * step);
  const crossings: number[][] = rowLats.map(() => []);
  const seamLats: number[] = [];
  for (const ring of rings) {
    for (let i = 0; i < ring.length; i++) {
      const [lon1, lat1] = ring[i];
      const [lon2raw, lat2] = ring[(i + 1) % ring.length];
      const dLon = wrap180(lon2raw - lon1);
      const s1 = fromSeam(lon1);
      const s2 = s1 + dLon;
      if (s2 < 0 || s2 >= 360) {
        const edge = s2 < 0 ? 0 : 360;
        const t = (edge - s1) / dLon;
        seamLats.push(lat1 + t * (lat2 - lat1));
      }
      const lo = Math.min(lat1, lat2);
      const hi = Math.max(lat1, lat2);
      if (hi === lo) continue;
      for (let k = 0; k < count; k++) {
        const lat = rowLats[k];
        if (lat < lo || lat >= hi) continue;
        const t = (lat - lat1) / (lat2 - lat1);
        let x = (s1 + t * dLon) % 360;
        if (x < 0) x += 360;
        crossings[k].push(x);
      }
    }
  }
  const rows = rowLats.map((lat, k) => {
    const xs = crossings[k].sort((a, b) => a - b);
    if (seamLats.filter((l) => l > lat).length % 2 === 1) xs.unshift(0);
    if (xs.length % 2 === 1) xs.push(360);
    const spacing = 360 / Math.max(1, Math.round((360 * Math.cos(lat * RAD)) / step));
    const lons: number[] = [];
    for (let j = 0; j + 1 < xs.length; j += 2) {
      for (let m = Math.ceil(xs[j] / spacing); m * spacing < xs[j + 1]; m++) lons.push(m * spacing + SEAM);
    }
    return lons;
  });
  return { rowLats, rows };
}

// The same grid as unit vectors, with each row's start so that a latitude
// band can be drawn alone.
export function generateGrid(rings: ReadonlyArray<ReadonlyArray<readonly [number, number]>>, step: number): DotGrid {
  const { rowLats, rows } = gridLongitudes(rings, step);
  const total = rows.reduce((n, r) => n + r.length, 0);
  const dots = new Float32Array(total * 3);
  const rowStart: number[] = [];
  let n = 0;
  rows.forEach((lons, k) => {
    rowStart.push(n);
    for (const lon of lons) {
      const v = unit(lon, rowLats[k]);
      dots.set(v, n * 3);
      n++;
    }
  });
  rowStart.push(n);
  return { dots, rowLats, rowStart };
}
