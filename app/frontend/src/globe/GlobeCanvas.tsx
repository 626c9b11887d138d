import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import type { GeoPoint, Pin } from '../geo/geography';
import { GlobeEngine, type GlobeProps } from './globeEngine';

export type { GlobeProps } from './globeEngine';
export type GlobeMode = GlobeProps['mode'];

export interface GlobeHandle {
  zoomBy(factor: number): void;
}

export interface GlobeCanvasProps extends GlobeProps {
  a11yLabel: string;
}

export type { GeoPoint, Pin };

// The globe of the home screen: three stacked canvases (sky, land, pins),
// the route as SVG and the labels as positioned elements. The engine owns
// the view and the pointer; this component only hands it the properties.
export const GlobeCanvas = forwardRef<GlobeHandle, GlobeCanvasProps>(function GlobeCanvas(props, ref) {
  const root = useRef<HTMLDivElement>(null);
  const engine = useRef<GlobeEngine | null>(null);

  useEffect(() => {
    const e = new GlobeEngine(root.current!, props);
    engine.current = e;
    return () => {
      e.destroy();
      engine.current = null;
    };
    // The engine is made once; later properties reach it below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    engine.current?.setProps(props);
  });

  useImperativeHandle(ref, () => ({ zoomBy: (f: number) => engine.current?.zoomBy(f) }), []);

  return (
    <div
      ref={root}
      className="globe"
      role="img"
      aria-label={props.a11yLabel}
      style={{ width: props.width, height: props.height }}
      data-testid="globe"
    >
      <canvas className="globe-layer" data-layer="sky" />
      <canvas className="globe-layer" data-layer="land" />
      <canvas className="globe-layer" data-layer="pins" />
      <svg className="globe-layer globe-route-layer" aria-hidden="true">
        <path className="globe-route" />
        <path className="globe-streak" />
      </svg>
      <div className="globe-target-label" aria-hidden="true" />
      <div className="globe-origin-label" aria-hidden="true" />
      <div className="globe-pulse globe-target-pulse" aria-hidden="true" />
      <div className="globe-pulse globe-origin-pulse" aria-hidden="true" />
      <div className="globe-tooltip" aria-hidden="true" />
    </div>
  );
});
