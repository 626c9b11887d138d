// Builds the globe's two map modules from the public-domain 1:110 million
// world map the npm packages ship, so that nothing is downloaded at run time
// and the same lock file always gives the same bytes:
// - the land dots: a flat list of (longitude x 10, latitude x 10) pairs on
//   rows of whole degrees from -55 to 80, longitudes rising within a row;
// - the world: land polygons, the borders between countries and each
//   country's polygons by its ISO 3166 alpha-2 code.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import isoCountries from 'i18n-iso-countries';
import { feature, mesh } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-client';
import { gridLongitudes } from '../src/globe/projection.ts';

type Position = [number, number];
type Ring = Position[];
type Polygon = Ring[];

export interface WorldData {
  land: Polygon[];
  borders: Position[][];
  countries: Record<string, Polygon[]>;
}

const require = createRequire(import.meta.url);

function topology(name: string): Topology {
  return JSON.parse(readFileSync(require.resolve(`world-atlas/${name}`), 'utf8')) as Topology;
}

const round2 = (v: number) => Math.round(v * 100) / 100;

// Two decimals, without the repeats that rounding makes.
function roundLine(points: ReadonlyArray<ReadonlyArray<number>>): Position[] {
  const out: Position[] = [];
  for (const [lon, lat] of points) {
    const p: Position = [round2(lon), round2(lat)];
    const last = out[out.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) out.push(p);
  }
  return out;
}

interface Geometry {
  type: string;
  coordinates: unknown;
}

function polygonsOf(geometry: Geometry | null): Polygon[] {
  if (!geometry) return [];
  const polys =
    geometry.type === 'Polygon'
      ? [geometry.coordinates as number[][][]]
      : geometry.type === 'MultiPolygon'
        ? (geometry.coordinates as number[][][][])
        : [];
  return polys.map((rings) => rings.map(roundLine).filter((r) => r.length >= 4));
}

export function buildWorld(): WorldData {
  const landTopo = topology('land-110m.json');
  const landFc = feature(landTopo, landTopo.objects.land as GeometryCollection) as unknown as {
    features: Array<{ geometry: Geometry | null }>;
  };
  const land = landFc.features.flatMap((f) => polygonsOf(f.geometry)).filter((p) => p.length > 0);

  const countryTopo = topology('countries-110m.json');
  const countryObject = countryTopo.objects.countries as GeometryCollection;
  const borderMesh = mesh(countryTopo, countryObject, (a, b) => a !== b) as unknown as { coordinates: number[][][] };
  const borders = borderMesh.coordinates.map(roundLine).filter((l) => l.length >= 2);

  const countryFc = feature(countryTopo, countryObject) as unknown as {
    features: Array<{ id?: string | number; geometry: Geometry | null }>;
  };
  const byCode = new Map<string, Polygon[]>();
  for (const f of countryFc.features) {
    // A few disputed areas carry no numeric code: they have no alpha-2 code either.
    if (f.id === undefined) continue;
    const code = isoCountries.numericToAlpha2(String(f.id).padStart(3, '0'));
    if (!code) continue;
    const polys = polygonsOf(f.geometry).filter((p) => p.length > 0);
    if (polys.length) byCode.set(code, [...(byCode.get(code) ?? []), ...polys]);
  }
  const countries: Record<string, Polygon[]> = {};
  for (const code of [...byCode.keys()].sort()) countries[code] = byCode.get(code)!;
  return { land, borders, countries };
}

// The land dots at one degree: the grid the renderer generates for its finer
// levels, at the coarsest step.
export function buildLandDots(world: WorldData = buildWorld()): number[] {
  const rings = world.land.flat();
  const { rowLats, rows } = gridLongitudes(rings, 1);
  const out: number[] = [];
  rows.forEach((lons, k) => {
    const lat10 = Math.round(rowLats[k] * 10);
    const row = [...new Set(lons.map((lon) => Math.round((((lon + 540) % 360) - 180) * 10)))].sort((a, b) => a - b);
    for (const lon10 of row) out.push(lon10, lat10);
  });
  return out;
}

export function landDotsModule(world?: WorldData): string {
  return `export default ${JSON.stringify(buildLandDots(world))};\n`;
}

export function worldModule(world: WorldData = buildWorld()): string {
  return (
    `export const land = ${JSON.stringify(world.land)};\n` +
    `export const borders = ${JSON.stringify(world.borders)};\n` +
    `export const countries = ${JSON.stringify(world.countries)};\n`
  );
}
