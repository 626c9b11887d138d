// A page with the globe alone, for the browser tests: fixed properties
// (a query parameter "props" holds JSON that overrides some), and a hook on
// window to change them, zoom and read what the globe reported.
import '../../../src/styles/app.css';

import { useImperativeHandle, useRef, useState, type Ref } from 'react';
import { createRoot } from 'react-dom/client';
import { RingClipper } from '../../../src/globe/clippedRing';
import { GlobeCanvas, type GlobeCanvasProps, type GlobeHandle } from '../../../src/globe/GlobeCanvas';
import { ringVectors } from '../../../src/globe/mapData';
import { Projector, type View } from '../../../src/globe/projection';

const pin = (key: string, city: string, lon: number, lat: number) => ({ key, city, country: '', c: { lon, lat }, servers: [] });

const FIXED: Omit<GlobeCanvasProps, 'onPinClick' | 'onZoomLimits'> = {
  width: 420,
  height: 520,
  cx: 210,
  cy: 260,
  r: 180,
  pins: [pin('2.4,48.9', 'Paris', 2.35, 48.86), pin('8.7,50.1', 'Frankfurt', 8.68, 50.11), pin('139.7,35.7', 'Tokyo', 139.7, 35.7)],
  selectedKey: '2.4,48.9',
  markKey: null,
  origin: { lon: 13.4, lat: 52.52 },
  target: { lon: 2.35, lat: 48.86 },
  targetLabel: 'Paris',
  originLabel: 'You',
  mode: 'idle',
  preview: false,
  focusPoint: { lon: 2.35, lat: 48.86 },
  zoomPoint: { lon: 2.35, lat: 48.86 },
  focusKey: '2.4,48.9',
  focusIntent: 0,
  ready: true,
  restZoom: 1,
  landStyle: 'solid',
  homeCountry: 'DE',
  active: true,
  a11yLabel: 'Map of the servers',
};

interface Reported {
  zoomLimits: Array<{ atMin: boolean; atMax: boolean }>;
  pinClicks: string[];
}

interface HarnessHook {
  setProps(next: Partial<GlobeCanvasProps>): void;
  zoomBy(factor: number): void;
}

declare global {
  interface Window {
    __harness: Reported & HarnessHook & { probeRing: typeof probeRing };
  }
}

const reported: Reported = { zoomLimits: [], pinClicks: [] };

function Harness({ hook }: { hook: Ref<HarnessHook> }) {
  const overrides = JSON.parse(new URLSearchParams(location.search).get('props') ?? '{}') as Partial<GlobeCanvasProps>;
  const [props, setProps] = useState<GlobeCanvasProps>(() => ({
    ...FIXED,
    ...overrides,
    onPinClick: (key) => reported.pinClicks.push(key),
    onZoomLimits: (limits) => reported.zoomLimits.push(limits),
  }));
  const globe = useRef<GlobeHandle>(null);
  useImperativeHandle(hook, () => ({
    setProps: (next) => setProps((p) => ({ ...p, ...next })),
    zoomBy: (f) => globe.current?.zoomBy(f),
  }));
  return <GlobeCanvas ref={globe} {...props} />;
}

// Fills one ring of [lon, lat] points as the land layer would and reads the
// alpha at the given canvas points.
function probeRing(ring: Array<[number, number]>, view: View, size: [number, number], at: Array<[number, number]>): number[] {
  const canvas = document.createElement('canvas');
  [canvas.width, canvas.height] = size;
  const ctx = canvas.getContext('2d')!;
  const vectors = ringVectors(ring);
  ctx.fillStyle = '#fff';
  ctx.beginPath();
  if (vectors) new RingClipper().trace(vectors, new Projector().set(view), ctx);
  ctx.fill();
  return at.map(([x, y]) => ctx.getImageData(x, y, 1, 1).data[3]);
}

const hook: { current: HarnessHook | null } = { current: null };
window.__harness = Object.assign(reported, {
  setProps: (next: Partial<GlobeCanvasProps>) => hook.current?.setProps(next),
  zoomBy: (f: number) => hook.current?.zoomBy(f),
  probeRing,
});
createRoot(document.getElementById('root')!).render(<Harness hook={hook} />);
