import { describe, expect, test } from 'vitest';
import { buildLandDots, buildWorld, landDotsModule, worldModule } from '../../scripts/mapData';
import { RingClipper, type PathSink } from '../../src/globe/clippedRing';
import { landDotsFrom, loadLandDots, loadWorld, ringVectors, thinDots, WorldMap } from '../../src/globe/mapData';
import { Projector } from '../../src/globe/projection';

const world = buildWorld();
const dots = buildLandDots(world);

function rowsOf(pairs: readonly number[]): Map<number, number[]> {
  const rows = new Map<number, number[]>();
  for (let i = 0; i < pairs.length; i += 2) {
    const row = rows.get(pairs[i + 1]) ?? [];
    row.push(pairs[i]);
    rows.set(pairs[i + 1], row);
  }
  return rows;
}

describe('generated land dots', () => {
  test('rows of whole degrees from -55 to 80, in order, longitudes rising about 1/cos(lat) apart', () => {
    expect(dots.length % 2).toBe(0);
    expect(dots.every(Number.isInteger)).toBe(true);
    const rows = rowsOf(dots);
    const lats = [...rows.keys()];
    expect(lats).toEqual([...lats].sort((a, b) => a - b));
    expect(lats.length).toBeGreaterThan(120);
    for (const lat10 of lats) {
      expect(Math.abs(lat10 % 10)).toBe(0);
      expect(lat10).toBeGreaterThanOrEqual(-550);
      expect(lat10).toBeLessThanOrEqual(800);
      const lons = rows.get(lat10)!;
      const gap = 10 / Math.cos((lat10 / 10) * (Math.PI / 180));
      for (let i = 1; i < lons.length; i++) expect(lons[i] - lons[i - 1]).toBeGreaterThanOrEqual(Math.floor(gap * 0.95));
      expect(lons[0]).toBeGreaterThanOrEqual(-1800);
      expect(lons[lons.length - 1]).toBeLessThanOrEqual(1800);
    }
    // A sample on land and one at sea: Paris' row has a dot near it, the
    // middle of the Pacific none.
    const near = (lat10: number, lon10: number, within: number) => (rows.get(lat10) ?? []).some((l) => Math.abs(l - lon10) <= within);
    expect(near(490, 24, 15)).toBe(true);
    expect(near(0, -1500, 40)).toBe(false);
  });

  test('the same packages give the same modules', () => {
    expect(landDotsModule(buildWorld())).toBe(landDotsModule(world));
    expect(worldModule(buildWorld())).toBe(worldModule(world));
    expect(landDotsModule(world)).toMatch(/^export default \[-?\d/);
  });
});

describe('thin dots', () => {
  // Five dots on each of the rows 0, 1, 2, -2 and 4 degrees.
  const fixture = [0, 1, 2, -2, 4].flatMap((lat) => [0, 10, 20, 30, 40].flatMap((lon) => [lon, lat * 10]));
  test.each([
    // row, the longitudes kept
    [0, [0, 20, 40]],
    [1, []],
    [2, [10, 30]],
    [-2, [10, 30]],
    [4, [0, 20, 40]],
  ])('row %i keeps %j', (lat, kept) => {
    expect(rowsOf(thinDots(fixture)).get(lat * 10) ?? []).toEqual(kept);
  });

  test('the module becomes unit vectors, full and thin', () => {
    const set = landDotsFrom(dots);
    expect(set.full.length).toBe((dots.length / 2) * 3);
    expect(set.thin.length).toBe((thinDots(dots).length / 2) * 3);
    expect(set.thin.length).toBeLessThan(set.full.length / 3);
    expect(Math.hypot(set.full[0], set.full[1], set.full[2])).toBeCloseTo(1, 5);
  });
});

describe('generated world', () => {
  test('land polygons, borders and countries by alpha-2 code, with two decimals', () => {
    const twoDecimals = (v: number) => Math.abs(v * 100 - Math.round(v * 100)) < 1e-6;
    expect(world.land.length).toBeGreaterThan(100);
    expect(world.borders.length).toBeGreaterThan(100);
    const codes = Object.keys(world.countries);
    expect(codes.length).toBeGreaterThan(150);
    expect(codes.every((c) => /^[A-Z]{2}$/.test(c))).toBe(true);
    expect(codes).toEqual(expect.arrayContaining(['FR', 'DE', 'US', 'JP', 'BR']));
    for (const poly of world.land) {
      for (const ring of poly) {
        expect(ring.length).toBeGreaterThanOrEqual(4);
        for (const [lon, lat] of ring) expect(twoDecimals(lon) && twoDecimals(lat)).toBe(true);
      }
    }
    for (const line of world.borders) expect(line.length).toBeGreaterThanOrEqual(2);
  });

  test('rings lose their closing point, short rings are dropped, countries are cached by upper-cased code', () => {
    expect(ringVectors([[0, 0], [1, 0], [1, 1], [0, 0]])).toHaveLength(9);
    expect(ringVectors([[0, 0], [1, 0], [0, 0]])).toBeNull();
    const map = new WorldMap(
      [[[[0, 0], [1, 0], [1, 1], [0, 0]]], [[[5, 5], [6, 5], [5, 5]]]],
      [[[0, 0], [1, 1]]],
      { FR: [[[[2, 48], [3, 48], [3, 49], [2, 48]]]] },
    );
    expect(map.landRings).toHaveLength(1);
    expect(map.borders[0]).toHaveLength(6);
    const fr = map.countryRings('fr');
    expect(fr).toHaveLength(1);
    expect(map.countryRings('FR')).toBe(fr);
    expect(map.countryRings('XX')).toEqual([]);
    expect(map.countryRings(null)).toEqual([]);
  });
});

test('a map module that fails to load is asked for again next time', async () => {
  // Outside the build the generated modules do not exist.
  for (const load of [loadLandDots, loadWorld]) {
    const first = load();
    await expect(first).rejects.toThrow();
    const second = load();
    expect(second).not.toBe(first);
    await expect(second).rejects.toThrow();
  }
});

describe('clipped rings', () => {
  class Recorder implements PathSink {
    ops: string[] = [];
    points: Array<[number, number]> = [];
    moveTo(x: number, y: number) {
      this.ops.push('M');
      this.points.push([x, y]);
    }
    lineTo(x: number, y: number) {
      this.ops.push('L');
      this.points.push([x, y]);
    }
    arc(x: number, y: number, r: number, _a0: number, a1: number) {
      this.ops.push('A');
      this.points.push([x + r * Math.cos(a1), y + r * Math.sin(a1)]);
    }
    closePath() {
      this.ops.push('Z');
    }
  }
  const view = { lon: 0, lat: 0, cx: 200, cy: 200, R: 100 };
  const square = (lon: number, lat: number, size: number): Array<[number, number]> => [
    [lon, lat],
    [lon + size, lat],
    [lon + size, lat + size],
    [lon, lat + size],
  ];
  const trace = (ring: Array<[number, number]>, v = view) => {
    const sink = new Recorder();
    const drawn = new RingClipper().trace(ringVectors(ring)!, new Projector().set(v), sink);
    return { drawn, sink };
  };

  test.each([
    ['a ring in front is a closed polygon', square(-10, -10, 20), true, 'MLLLZ'],
    ['a ring behind draws nothing', square(170, -10, 20), false, ''],
    ['a ring smaller than the thinning draws nothing', square(0, 0, 0.1), false, ''],
  ])('%s', (_name, ring, drawn, ops) => {
    const r = trace(ring);
    expect(r.drawn).toBe(drawn);
    expect(r.sink.ops.join('')).toBe(ops);
  });

  test('a ring across the horizon follows the outline behind the globe and closes', () => {
    // 60..120 degrees east: the western half in front, the eastern behind.
    const ring: Array<[number, number]> = [];
    for (let lon = 60; lon <= 120; lon += 5) ring.push([lon, -20]);
    for (let lon = 120; lon >= 60; lon -= 5) ring.push([lon, 20]);
    const { drawn, sink } = trace(ring);
    expect(drawn).toBe(true);
    expect(sink.ops[0]).toBe('M');
    expect(sink.ops.at(-1)).toBe('Z');
    expect(sink.ops).toContain('A');
    // Every point lies on the disc, and the crossings on its outline.
    for (const [x, y] of sink.points) expect(Math.hypot(x - 200, y - 200)).toBeLessThanOrEqual(100 + 1e-3);
    const [sx, sy] = sink.points[0];
    expect(Math.hypot(sx - 200, sy - 200)).toBeCloseTo(100, 3);
    const [ex, ey] = sink.points.at(-1)!;
    expect([ex, ey].map((v) => v.toFixed(3))).toEqual([sx, sy].map((v) => v.toFixed(3)));
  });
});
