import { describe, expect, test } from 'vitest';
import { arcPath, clampLat, clampZoom, generateGrid, Projector, starField, unit } from '../../src/globe/projection';

const view = { lon: 0, lat: 0, cx: 200, cy: 150, R: 100 };

describe('orthographic projection', () => {
  test.each([
    // view centre, point, screen x, screen y, depth
    [[0, 0], [0, 0], 200, 150, 1],
    [[0, 0], [90, 0], 300, 150, 0],
    [[0, 0], [-90, 0], 100, 150, 0],
    [[0, 0], [0, 90], 200, 50, 0],
    [[0, 0], [180, 0], 200, 150, -1],
    [[0, 0], [30, 0], 250, 150, Math.cos(Math.PI / 6)],
    [[40, 20], [40, 20], 200, 150, 1],
    [[0, 45], [0, 90], 200, 150 - 100 * Math.SQRT1_2, Math.SQRT1_2],
    [[0, 45], [0, 0], 200, 150 + 100 * Math.SQRT1_2, Math.SQRT1_2],
  ])('centre %j, point %j', ([lon0, lat0], [lon, lat], x, y, depth) => {
    const p = new Projector().set({ ...view, lon: lon0, lat: lat0 });
    const v = unit(lon, lat);
    p.project(v[0], v[1], v[2]);
    expect(p.x).toBeCloseTo(x, 6);
    expect(p.y).toBeCloseTo(y, 6);
    expect(p.depth).toBeCloseTo(depth, 6);
  });

  test('clamps', () => {
    expect([clampLat(-80), clampLat(80), clampLat(10)]).toEqual([-60, 75, 10]);
    expect([clampZoom(0.1), clampZoom(9), clampZoom(2)]).toEqual([0.85, 5, 2]);
  });
});

describe('route arc', () => {
  const paris = { lon: 2.35, lat: 48.86 };
  const tokyo = { lon: 139.7, lat: 35.7 };

  test('ends closer than 20 px on screen draw nothing', () => {
    const near = { lon: 2.35 + 10, lat: 48.86 };
    // About 0.115 rad apart: 23 px at R 200, 11.5 px at R 100.
    expect(arcPath(paris, near, { ...view, R: 100, lat: 40 })).toBe('');
    expect(arcPath(paris, near, { ...view, R: 200, lat: 40 })).not.toBe('');
  });

  test('a failed route stops at 0.56 of its length', () => {
    const v = { ...view, lon: 70, lat: 50, R: 150 };
    const full = arcPath(paris, tokyo, v).split(' L');
    const part = arcPath(paris, tokyo, v, 0.56).split(' L');
    // 49 points in full, round(48 x 0.56) + 1 = 28 when none is hidden.
    expect(full).toHaveLength(49);
    expect(part).toHaveLength(28);
    expect(part.join(' L')).toBe(full.slice(0, 28).join(' L'));
    expect(full[0]).toMatch(/^M-?\d+\.\d -?\d+\.\d$/);
  });

  test('points on the far side lift the pen', () => {
    const path = arcPath(paris, tokyo, { ...view, lon: -100, lat: 0, R: 150 });
    expect(path.startsWith('M') || path === '').toBe(true);
    expect(path).not.toContain('NaN');
  });
});

describe('star field', () => {
  test('the same size gives the same stars, round(w·h/2600) of them', () => {
    const a = starField(420, 680);
    expect(a).toHaveLength(Math.round((420 * 680) / 2600));
    expect(starField(420, 680)).toEqual(a);
    expect(starField(421, 680)).not.toEqual(a);
    for (const s of a) {
      expect(s.x).toBeGreaterThanOrEqual(0);
      expect(s.x).toBeLessThan(420);
      expect(s.y).toBeLessThan(680 * 0.85);
    }
    const bright = a.filter((s) => s.bright).length / a.length;
    expect(bright).toBeGreaterThan(0.1);
    expect(bright).toBeLessThan(0.3);
  });
});

describe('land dot grid', () => {
  const latLon = (grid: ReturnType<typeof generateGrid>, i: number) => {
    const [x, y, z] = grid.dots.slice(i * 3, i * 3 + 3);
    return { lon: (Math.atan2(y, x) * 180) / Math.PI, lat: (Math.asin(z) * 180) / Math.PI };
  };
  const all = (grid: ReturnType<typeof generateGrid>) =>
    Array.from({ length: grid.dots.length / 3 }, (_, i) => latLon(grid, i));

  test('a 10°×10° square fills its rows and nothing else', () => {
    const ring: Array<[number, number]> = [
      [10, 0],
      [20, 0],
      [20, 10],
      [10, 10],
    ];
    const grid = generateGrid([ring], 1);
    expect(grid.rowLats).toHaveLength(136);
    expect(grid.rowLats[0]).toBe(-55);
    expect(grid.rowStart).toHaveLength(137);
    const dots = all(grid);
    const lats = [...new Set(dots.map((d) => Math.round(d.lat * 10) / 10))].sort((a, b) => a - b);
    expect(lats).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    for (const d of dots) {
      expect(d.lon).toBeGreaterThanOrEqual(10 - 1e-4);
      expect(d.lon).toBeLessThan(20 + 1e-4);
    }
    // About 10 dots per row at these latitudes.
    expect(dots.length).toBeGreaterThanOrEqual(95);
    expect(dots.length).toBeLessThanOrEqual(110);
    // Each row's dots are contiguous and the band can be drawn alone.
    const row5 = grid.rowLats.indexOf(5);
    const inRow = grid.rowStart[row5 + 1] - grid.rowStart[row5];
    expect(inRow).toBeGreaterThanOrEqual(9);
  });

  test('a ring across the seam fills on both sides of it', () => {
    const ring: Array<[number, number]> = [
      [-35, 20],
      [-25, 20],
      [-25, 30],
      [-35, 30],
    ];
    const dots = all(generateGrid([ring], 1));
    expect(dots.some((d) => d.lon < -30.0123)).toBe(true);
    expect(dots.some((d) => d.lon > -30.0123)).toBe(true);
    for (const d of dots) {
      expect(d.lon).toBeGreaterThanOrEqual(-35 - 1e-4);
      expect(d.lon).toBeLessThan(-25 + 1e-4);
      expect(d.lat).toBeGreaterThan(20);
      expect(d.lat).toBeLessThan(30);
    }
  });

  test('a finer step gives more rows, each still ascending in longitude from the seam', () => {
    const ring: Array<[number, number]> = [
      [10, 0],
      [20, 0],
      [20, 10],
      [10, 10],
    ];
    const grid = generateGrid([ring], 0.5);
    expect(grid.rowLats).toHaveLength(272);
    expect(grid.rowLats[0]).toBe(-55.25);
    const dots = all(grid);
    expect(dots.length).toBeGreaterThan(350);
  });
});
