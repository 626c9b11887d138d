import { generateGrid, unit, type DotGrid } from './projection';

type Ring = ReadonlyArray<readonly [number, number]>;

export interface LandDots {
  // Unit vectors, three numbers per dot.
  full: Float32Array;
  thin: Float32Array;
}

// The coarse dots drawn when the globe is small: rows of even latitude, and
// in those every second dot, the starting dot alternating from row to row.
export function thinDots(pairs: readonly number[]): number[] {
  const out: number[] = [];
  let rowLat = NaN;
  let index = 0;
  for (let i = 0; i + 1 < pairs.length; i += 2) {
    const lat = Math.round(pairs[i + 1] / 10);
    if (lat !== rowLat) {
      rowLat = lat;
      index = 0;
    }
    const keep = lat % 2 === 0 && index % 2 === ((lat / 2) % 2 === 0 ? 0 : 1);
    if (keep) out.push(pairs[i], pairs[i + 1]);
    index++;
  }
  return out;
}

function vectorsOf(pairs: readonly number[]): Float32Array {
  const out = new Float32Array((pairs.length / 2) * 3);
  for (let i = 0, o = 0; i + 1 < pairs.length; i += 2, o += 3) out.set(unit(pairs[i] / 10, pairs[i + 1] / 10), o);
  return out;
}

export function landDotsFrom(pairs: readonly number[]): LandDots {
  return { full: vectorsOf(pairs), thin: vectorsOf(thinDots(pairs)) };
}

// A ring as unit vectors, without a closing point that repeats the first;
// null when fewer than three points remain.
export function ringVectors(ring: Ring): Float32Array | null {
  let n = ring.length;
  if (n > 1 && ring[0][0] === ring[n - 1][0] && ring[0][1] === ring[n - 1][1]) n--;
  if (n < 3) return null;
  const out = new Float32Array(n * 3);
  for (let i = 0; i < n; i++) out.set(unit(ring[i][0], ring[i][1]), i * 3);
  return out;
}

function lineVectors(line: Ring): Float32Array {
  const out = new Float32Array(line.length * 3);
  line.forEach(([lon, lat], i) => out.set(unit(lon, lat), i * 3));
  return out;
}

const GRID_STEPS = [1, 0.5, 0.25];

export class WorldMap {
  readonly landRings: Float32Array[];
  readonly borders: Float32Array[];
  private readonly lonLatRings: Ring[];
  private readonly countryCache = new Map<string, Float32Array[]>();
  private readonly grids = new Map<number, DotGrid>();

  constructor(
    land: ReadonlyArray<readonly Ring[]>,
    borders: readonly Ring[],
    private readonly countries: Readonly<Record<string, ReadonlyArray<readonly Ring[]>>>,
  ) {
    this.lonLatRings = land.flat();
    this.landRings = this.lonLatRings.map(ringVectors).filter((r): r is Float32Array => r !== null);
    this.borders = borders.map(lineVectors);
  }

  // A country's rings by its ISO code, built on first request.
  countryRings(code: string | null): Float32Array[] {
    if (!code) return [];
    const key = code.toUpperCase();
    let rings = this.countryCache.get(key);
    if (!rings) {
      const polys = Object.hasOwn(this.countries, key) ? this.countries[key] : [];
      rings = polys.flat().map(ringVectors).filter((r): r is Float32Array => r !== null);
      this.countryCache.set(key, rings);
    }
    return rings;
  }

  // The generated dot grid of level 1 or 2, built on first use.
  grid(level: 1 | 2): DotGrid {
    let g = this.grids.get(level);
    if (!g) {
      g = generateGrid(this.lonLatRings, GRID_STEPS[level]);
      this.grids.set(level, g);
    }
    return g;
  }
}

export const gridStep = (level: number) => GRID_STEPS[level];

// Each module is fetched at most once per page; a failed fetch may be tried again.
let dotsLoad: Promise<LandDots> | null = null;
let worldLoad: Promise<WorldMap> | null = null;

export function loadLandDots(): Promise<LandDots> {
  dotsLoad ??= import('corvane:globe/land-dots').then(
    (m) => landDotsFrom(m.default),
    (e: unknown) => {
      dotsLoad = null;
      throw e;
    },
  );
  return dotsLoad;
}

export function loadWorld(): Promise<WorldMap> {
  worldLoad ??= import('corvane:globe/world').then(
    (m) => new WorldMap(m.land, m.borders, m.countries),
    (e: unknown) => {
      worldLoad = null;
      throw e;
    },
  );
  return worldLoad;
}
