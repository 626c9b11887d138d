// The two functions of topojson-client the map build calls, typed only as
// far as it uses them (their results are read through the build's own shapes).
declare module 'topojson-client' {
  export interface GeometryCollection {
    type: 'GeometryCollection';
    geometries: unknown[];
  }
  export interface Topology {
    type: 'Topology';
    objects: Record<string, GeometryCollection>;
    arcs: number[][][];
  }
  export function feature(topology: Topology, object: GeometryCollection): unknown;
  export function mesh(
    topology: Topology,
    object: GeometryCollection,
    filter?: (a: unknown, b: unknown) => boolean,
  ): unknown;
}
