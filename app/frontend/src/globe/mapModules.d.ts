// The map modules the build generates (see scripts/mapData.ts).
declare module 'corvane:globe/land-dots' {
  // Pairs of (longitude x 10, latitude x 10).
  const dots: readonly number[];
  export default dots;
}

declare module 'corvane:globe/world' {
  type Ring = ReadonlyArray<readonly [number, number]>;
  export const land: ReadonlyArray<readonly Ring[]>;
  export const borders: readonly Ring[];
  export const countries: Readonly<Record<string, ReadonlyArray<readonly Ring[]>>>;
}
