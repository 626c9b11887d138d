import type { GeoPoint, Pin } from '../geo/geography';
import { RingClipper } from './clippedRing';
import { gridStep, loadLandDots, loadWorld, type LandDots, type WorldMap } from './mapData';
import {
  arcPath,
  clampLat,
  clampZoom,
  easeOutCubic,
  Projector,
  starField,
  unit,
  type Star,
  type View,
} from './projection';

export interface GlobeProps {
  width: number;
  height: number;
  cx: number;
  cy: number;
  r: number;
  pins: readonly Pin[];
  selectedKey: string | null;
  markKey: string | null;
  origin: GeoPoint | null;
  target: GeoPoint | null;
  targetLabel: string;
  originLabel: string;
  mode: 'idle' | 'connecting' | 'connected' | 'failed';
  preview: boolean;
  focusPoint: GeoPoint | null;
  zoomPoint: GeoPoint | null;
  focusKey: string;
  focusIntent: number;
  ready?: boolean;
  restZoom: number;
  landStyle: 'dots' | 'solid';
  homeCountry: string | null;
  active: boolean;
  onPinClick?: (key: string) => void;
  onZoomLimits?: (limits: { atMin: boolean; atMax: boolean }) => void;
}

const PIN_HIT_PX = 16;
const DRAG_THRESHOLD_PX = 4;
const DOUBLE_CLICK_MS = 320;
const DOUBLE_CLICK_PX = 10;
const REFOCUS_MS = 650;
const INTRO_MS = 1300;
const BUTTON_ZOOM_MS = 320;
const USER_HOLD_MS = 15000;
const INACTIVE_RESET_MS = 10000;
const MOVING_DRAW_MS = 15;
const INTRO_ZOOM = 0.86;
const INTRO_LON_OFFSET = 60;
const ZOOM_POINT_FACTOR = 1.15;
const LITE_SAMPLES = 12;
const LITE_ON_MS = 9;
const LITE_OFF_MS = 4;
// Above this zoom goal the dots style needs the world map for its finer grids.
const FINE_DATA_ZOOM = 1.6;
const DOT_CELL_BUDGET = 20000;
const DOT_COLOURS = ['rgba(176,198,255,0.2)', 'rgba(176,198,255,0.36)', 'rgba(176,198,255,0.56)'] as const;

type LoadState = 'idle' | 'loading' | 'ready' | 'failed';

const MODE_COLOUR = { connected: '#34D399', failed: '#FB7185', idle: '#7C9CFF', connecting: '#7C9CFF' } as const;
const LABEL_COLOUR = { connected: '#34D399', failed: '#FB7185', idle: '#DCE4FF', connecting: '#C7D4FF' } as const;

interface Tween {
  from: { lon: number; lat: number };
  to: { lon: number; lat: number };
  start: number;
  ms: number;
}

interface ZoomTween {
  from: number;
  to: number;
  start: number;
  ms: number;
}

const shortestLon = (from: number, to: number) => {
  let d = (to - from) % 360;
  if (d > 180) d -= 360;
  if (d < -180) d += 360;
  return from + d;
};

function reducedMotion(): boolean {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

// Draws the globe and runs its motion: tweens, inertia, the intro, the
// pause while the window is away. Kept outside React so that a frame costs
// no render.
export class GlobeEngine {
  private p: GlobeProps;
  private readonly sky: HTMLCanvasElement;
  private readonly land: HTMLCanvasElement;
  private readonly pinsCanvas: HTMLCanvasElement;
  private readonly route: SVGPathElement;
  private readonly streak: SVGPathElement;
  private readonly targetLabel: HTMLDivElement;
  private readonly originLabel: HTMLDivElement;
  private readonly targetPulse: HTMLDivElement;
  private readonly originPulse: HTMLDivElement;
  private readonly tooltip: HTMLDivElement;
  private readonly projector = new Projector();
  private readonly clipper = new RingClipper();
  private dots: LandDots | null = null;
  private world: WorldMap | null = null;
  private dotsState: LoadState = 'idle';
  private worldState: LoadState = 'idle';
  // Projected dots by depth band: x, y pairs.
  private dotBands = [new Float32Array(4096), new Float32Array(4096), new Float32Array(4096)];
  private dotCounts = [0, 0, 0];

  private lon = 10;
  private lat = 30;
  private zoom = 1;
  private zoomGoal = 1;
  private posTween: Tween | null = null;
  private zoomTween: ZoomTween | null = null;
  private vx = 0;
  private vy = 0;
  private drag: {
    id: number;
    startX: number;
    startY: number;
    lastX: number;
    lastY: number;
    moved: boolean;
    samples: Array<{ t: number; x: number; y: number }>;
  } | null = null;
  private hover: string | null = null;
  private lastClick: { t: number; x: number; y: number } | null = null;
  private userMovedAt = -Infinity;
  private draggedAt = -Infinity;
  private lite = false;
  private liteDrawn = false;
  private costs: number[] = [];
  private skyKey = '';
  private landKey = '';
  private stars: Star[] = [];
  private starsFor = '';
  private introPending = false;
  private introStarted = false;
  private frame = 0;
  private lastFrameAt = 0;
  private lastDrawAt = -Infinity;
  private dirty = true;
  private limits = '';
  private inactiveTimer: number | undefined;
  private prevFocus = { key: '', intent: 0, restZoom: 0 };
  private prevMode: GlobeProps['mode'];
  private wasAboveZoomPoint = false;
  private projected: Array<{ key: string; x: number; y: number; city: string }> = [];
  private readonly widths = new Map<string, number>();
  private ratio = 1;
  private destroyed = false;
  // Timings of the draws made while moving, for the lite decision and tests.
  readonly drawTimes: number[] = [];

  constructor(
    private readonly root: HTMLDivElement,
    props: GlobeProps,
  ) {
    this.p = props;
    this.prevMode = props.mode;
    const q = <T extends Element>(sel: string) => root.querySelector(sel) as T;
    this.sky = q('canvas[data-layer="sky"]');
    this.land = q('canvas[data-layer="land"]');
    this.pinsCanvas = q('canvas[data-layer="pins"]');
    this.route = q('.globe-route');
    this.streak = q('.globe-streak');
    this.targetLabel = q('.globe-target-label');
    this.originLabel = q('.globe-origin-label');
    this.targetPulse = q('.globe-target-pulse');
    this.originPulse = q('.globe-origin-pulse');
    this.tooltip = q('.globe-tooltip');
    (root as unknown as { __globe: GlobeEngine }).__globe = this;

    if (reducedMotion()) {
      this.placeAtRest();
    } else {
      this.placeAtIntroStart();
    }
    this.prevFocus = { key: props.focusKey, intent: props.focusIntent, restZoom: props.restZoom };
    this.wasAboveZoomPoint = this.zoomGoal > ZOOM_POINT_FACTOR * props.restZoom;

    root.addEventListener('pointerdown', this.onPointerDown);
    root.addEventListener('pointermove', this.onPointerMove);
    root.addEventListener('pointerup', this.onPointerUp);
    root.addEventListener('pointercancel', this.onPointerCancel);
    root.addEventListener('lostpointercapture', this.onPointerCancel);
    root.addEventListener('pointerleave', this.onPointerLeave);
    root.addEventListener('wheel', this.onWheel, { passive: false });
    this.reportLimits();
    this.ensureMapData();
    this.maybeStartIntro();
    this.requestDraw();
  }

  destroy(): void {
    this.destroyed = true;
    cancelAnimationFrame(this.frame);
    window.clearTimeout(this.inactiveTimer);
    const r = this.root;
    r.removeEventListener('pointerdown', this.onPointerDown);
    r.removeEventListener('pointermove', this.onPointerMove);
    r.removeEventListener('pointerup', this.onPointerUp);
    r.removeEventListener('pointercancel', this.onPointerCancel);
    r.removeEventListener('lostpointercapture', this.onPointerCancel);
    r.removeEventListener('pointerleave', this.onPointerLeave);
    r.removeEventListener('wheel', this.onWheel);
  }

  // ---- placing the view ----

  private refocusTarget(): GeoPoint | null {
    const { zoomPoint, focusPoint, restZoom } = this.p;
    return this.zoomGoal > ZOOM_POINT_FACTOR * restZoom && zoomPoint ? zoomPoint : focusPoint;
  }

  private placeAtRest(): void {
    const f = this.p.focusPoint;
    this.lon = f ? f.lon : 10;
    this.lat = clampLat(f ? f.lat : 30);
    this.zoom = this.zoomGoal = clampZoom(this.p.restZoom);
    this.introPending = false;
    this.root.style.opacity = '1';
  }

  private placeAtIntroStart(): void {
    const f = this.p.focusPoint;
    this.lon = f ? f.lon + INTRO_LON_OFFSET : 10;
    this.lat = f ? clampLat(f.lat * 0.5) : 30;
    this.zoom = this.zoomGoal = INTRO_ZOOM;
    this.posTween = this.zoomTween = null;
    this.introPending = true;
    this.introStarted = false;
    this.root.style.transition = 'none';
    this.root.style.opacity = '0';
  }

  private maybeStartIntro(): void {
    if (!this.introPending || this.introStarted || !this.p.active || this.p.ready === false || !this.mapSettled()) return;
    this.introStarted = true;
    this.root.style.transition = 'opacity 260ms ease-out';
    this.root.style.opacity = '1';
    const to = this.refocusTargetAt(this.p.restZoom);
    this.tweenTo(to, INTRO_MS);
    this.tweenZoom(this.p.restZoom, INTRO_MS);
  }

  private refocusTargetAt(zoomGoal: number): GeoPoint | null {
    const { zoomPoint, focusPoint, restZoom } = this.p;
    return zoomGoal > ZOOM_POINT_FACTOR * restZoom && zoomPoint ? zoomPoint : focusPoint;
  }

  private endIntro(): void {
    if (!this.introPending) return;
    this.introPending = false;
    this.introStarted = true;
    this.posTween = null;
    this.zoomTween = null;
    this.root.style.transition = 'opacity 260ms ease-out';
    this.root.style.opacity = '1';
  }

  private now(): number {
    return performance.now();
  }

  private tweenTo(point: GeoPoint | null, ms: number): void {
    if (!point) return;
    const to = { lon: shortestLon(this.lon, point.lon), lat: clampLat(point.lat) };
    if (Math.abs(to.lon - this.lon) < 0.05 && Math.abs(to.lat - this.lat) < 0.05) return;
    if (!this.p.active || reducedMotion()) {
      this.lon = to.lon;
      this.lat = to.lat;
      this.requestDraw();
      return;
    }
    this.vx = this.vy = 0;
    this.posTween = { from: { lon: this.lon, lat: this.lat }, to, start: this.now(), ms };
    this.kick();
  }

  private tweenZoom(goal: number, ms: number): void {
    const to = clampZoom(goal);
    this.zoomGoal = to;
    this.reportLimits();
    this.ensureMapData();
    if (!this.p.active || reducedMotion()) {
      this.zoom = to;
      this.zoomTween = null;
      this.requestDraw();
      return;
    }
    this.zoomTween = { from: this.zoom, to, start: this.now(), ms };
    this.kick();
  }

  // ---- map data ----

  private ensureMapData(): void {
    const needDots = this.p.landStyle === 'dots';
    const needWorld = this.p.landStyle === 'solid' || this.zoomGoal > FINE_DATA_ZOOM;
    if (needDots && this.dotsState === 'idle') {
      this.dotsState = 'loading';
      loadLandDots().then(
        (d) => this.mapLoaded(() => ((this.dots = d), (this.dotsState = 'ready'))),
        () => this.mapLoaded(() => (this.dotsState = 'failed')),
      );
    }
    if (needWorld && this.worldState === 'idle') {
      this.worldState = 'loading';
      loadWorld().then(
        (w) => this.mapLoaded(() => ((this.world = w), (this.worldState = 'ready'))),
        () => this.mapLoaded(() => (this.worldState = 'failed')),
      );
    }
    this.markMapState();
  }

  private markMapState(): void {
    this.root.dataset.map = this.mapSettled() ? 'settled' : 'loading';
    this.root.dataset.world = this.worldState;
  }

  private mapLoaded(record: () => void): void {
    if (this.destroyed) return;
    record();
    this.markMapState();
    this.maybeStartIntro();
    this.requestDraw();
  }

  // The data the current style needs has loaded or failed.
  private mapSettled(): boolean {
    const settled = (s: LoadState) => s === 'ready' || s === 'failed';
    if (this.p.landStyle === 'dots') return settled(this.dotsState);
    return settled(this.worldState);
  }

  private reportLimits(): void {
    const atMin = this.zoomGoal <= 0.851;
    const atMax = this.zoomGoal >= 4.999;
    const key = `${atMin}${atMax}`;
    if (key === this.limits) return;
    this.limits = key;
    this.p.onZoomLimits?.({ atMin, atMax });
  }

  private userHolds(): boolean {
    return Date.now() - this.userMovedAt < USER_HOLD_MS;
  }

  zoomBy(factor: number): void {
    this.endIntro();
    this.userMovedAt = Date.now();
    this.tweenZoom(this.zoomGoal * factor, BUTTON_ZOOM_MS);
    this.checkZoomPoint();
  }

  private checkZoomPoint(): void {
    const above = this.zoomGoal > ZOOM_POINT_FACTOR * this.p.restZoom;
    if (above === this.wasAboveZoomPoint) return;
    this.wasAboveZoomPoint = above;
    if (this.drag || Date.now() - this.draggedAt <= USER_HOLD_MS) return;
    this.tweenTo(this.refocusTarget(), REFOCUS_MS);
  }

  // ---- properties ----

  setProps(next: GlobeProps): void {
    const prev = this.p;
    this.p = next;
    if (next.active !== prev.active) this.onActiveChange(next.active);
    if (next.landStyle !== prev.landStyle) {
      // A style chosen again may retry what failed before.
      if (this.dotsState === 'failed') this.dotsState = 'idle';
      if (this.worldState === 'failed') this.worldState = 'idle';
      this.ensureMapData();
    }

    const focusChanged = next.focusKey !== this.prevFocus.key;
    const intentChanged = next.focusIntent !== this.prevFocus.intent;
    const restChanged = Math.abs(next.restZoom - this.prevFocus.restZoom) > 0.01;
    this.prevFocus = { key: next.focusKey, intent: next.focusIntent, restZoom: next.restZoom };
    if (this.introPending) {
      if (!this.introStarted && !reducedMotion()) {
        // The intro starts from where the current focus would have it.
        if (focusChanged) this.placeAtIntroStart();
      }
      if (intentChanged && this.introStarted) {
        this.tweenTo(this.refocusTarget(), INTRO_MS);
        this.tweenZoom(next.restZoom, INTRO_MS);
      }
      this.maybeStartIntro();
    } else if ((focusChanged || intentChanged || restChanged) && !this.drag && (intentChanged || !this.userHolds())) {
      if (restChanged || focusChanged || intentChanged) {
        if (Math.abs(this.zoomGoal - next.restZoom) > 0.01 && (restChanged || intentChanged)) {
          this.tweenZoom(next.restZoom, REFOCUS_MS);
        }
        this.tweenTo(this.refocusTargetAt(this.zoomGoal), REFOCUS_MS);
      }
    }
    if (next.mode !== this.prevMode) {
      if (this.prevMode === 'connecting' && next.mode === 'connected') this.playStreak();
      this.prevMode = next.mode;
    }
    this.requestDraw();
  }

  private onActiveChange(active: boolean): void {
    this.root.classList.toggle('globe-paused', !active);
    window.clearTimeout(this.inactiveTimer);
    if (!active) {
      cancelAnimationFrame(this.frame);
      this.frame = 0;
      this.finishTweens();
      this.vx = this.vy = 0;
      this.drag = null;
      this.inactiveTimer = window.setTimeout(() => {
        if (this.introPending || reducedMotion() || this.destroyed) return;
        this.placeAtIntroStart();
        this.dirty = true;
      }, INACTIVE_RESET_MS);
      return;
    }
    this.maybeStartIntro();
    this.dirty = true;
    this.requestDraw();
  }

  private finishTweens(): void {
    if (this.posTween) {
      this.lon = this.posTween.to.lon;
      this.lat = this.posTween.to.lat;
    }
    if (this.zoomTween) this.zoom = this.zoomTween.to;
    this.posTween = this.zoomTween = null;
  }

  private playStreak(): void {
    this.streak.classList.remove('globe-streak-run');
    void this.streak.getBoundingClientRect();
    this.streak.classList.add('globe-streak-run');
    this.targetPulse.classList.remove('globe-pulse-once');
    void this.targetPulse.getBoundingClientRect();
    this.targetPulse.classList.add('globe-pulse-once');
  }

  // ---- animation ----

  private moving(): boolean {
    return Boolean(this.posTween || this.zoomTween || this.drag?.moved || this.vx !== 0 || this.vy !== 0);
  }

  private requestDraw(): void {
    this.dirty = true;
    this.kick();
  }

  private kick(): void {
    if (this.frame || !this.p.active || this.destroyed) return;
    this.lastFrameAt = this.now();
    this.frame = requestAnimationFrame(this.tick);
  }

  private tick = (): void => {
    this.frame = 0;
    if (this.destroyed || !this.p.active) return;
    const now = this.now();
    const dt = Math.min(0.05, (now - this.lastFrameAt) / 1000);
    this.lastFrameAt = now;
    if (this.zoomTween) {
      const t = Math.min(1, (now - this.zoomTween.start) / this.zoomTween.ms);
      this.zoom = this.zoomTween.from + (this.zoomTween.to - this.zoomTween.from) * easeOutCubic(t);
      if (t >= 1) this.zoomTween = null;
      this.dirty = true;
    }
    if (this.posTween) {
      const tw = this.posTween;
      const t = Math.min(1, (now - tw.start) / tw.ms);
      const e = easeOutCubic(t);
      this.lon = tw.from.lon + (tw.to.lon - tw.from.lon) * e;
      this.lat = clampLat(tw.from.lat + (tw.to.lat - tw.from.lat) * e);
      if (t >= 1) {
        this.posTween = null;
        if (this.introPending) this.introPending = false;
      }
      this.dirty = true;
    } else if (!this.drag && (this.vx !== 0 || this.vy !== 0)) {
      this.lon -= this.vx * dt;
      this.lat = clampLat(this.lat + this.vy * dt);
      const decay = Math.exp(-4.5 * dt);
      this.vx *= decay;
      this.vy *= decay;
      if (Math.abs(this.vx) + Math.abs(this.vy) <= 3) this.vx = this.vy = 0;
      this.dirty = true;
    }
    const moving = this.moving();
    if (this.dirty && (!moving || now - this.lastDrawAt >= MOVING_DRAW_MS)) {
      this.draw(moving);
    } else if (!moving && this.liteDrawn) {
      this.draw(false);
    }
    if (moving || this.dirty) this.kick();
  };

  // ---- pointer ----

  private local(e: PointerEvent | WheelEvent): { x: number; y: number } {
    const rect = this.root.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top };
  }

  private pinAt(x: number, y: number): string | null {
    let best: string | null = null;
    let bestD = PIN_HIT_PX;
    for (const pin of this.projected) {
      const d = Math.hypot(pin.x - x, pin.y - y);
      if (d <= bestD) {
        bestD = d;
        best = pin.key;
      }
    }
    return best;
  }

  private onPointerDown = (e: PointerEvent): void => {
    if (e.button !== 0) return;
    try {
      this.root.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety
    }
    const { x, y } = this.local(e);
    this.drag = { id: e.pointerId, startX: x, startY: y, lastX: x, lastY: y, moved: false, samples: [] };
    this.vx = this.vy = 0;
    this.posTween = null;
  };

  private onPointerMove = (e: PointerEvent): void => {
    const { x, y } = this.local(e);
    const d = this.drag;
    if (!d) {
      const key = this.pinAt(x, y);
      if (key !== this.hover) {
        this.hover = key;
        this.requestDraw();
      }
      this.root.style.cursor = key ? 'pointer' : 'grab';
      this.placeTooltip();
      return;
    }
    if (!d.moved) {
      if (Math.abs(x - d.startX) + Math.abs(y - d.startY) < DRAG_THRESHOLD_PX) return;
      d.moved = true;
      this.endIntro();
      this.hover = null;
      this.root.style.cursor = 'grabbing';
    }
    const k = 57.3 / (this.p.r * this.zoom);
    this.lon -= (x - d.lastX) * k;
    this.lat = clampLat(this.lat + (y - d.lastY) * k);
    d.lastX = x;
    d.lastY = y;
    const t = this.now();
    this.userMovedAt = this.draggedAt = Date.now();
    d.samples.push({ t, x, y });
    if (d.samples.length > 8) d.samples.shift();
    this.requestDraw();
  };

  private onPointerUp = (e: PointerEvent): void => {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    const { x, y } = this.local(e);
    if (!d.moved) {
      const key = this.pinAt(x, y);
      if (key) {
        this.p.onPinClick?.(key);
        return;
      }
      const t = Date.now();
      const last = this.lastClick;
      if (last && t - last.t <= DOUBLE_CLICK_MS && Math.hypot(x - last.x, y - last.y) <= DOUBLE_CLICK_PX) {
        this.lastClick = null;
        this.endIntro();
        this.userMovedAt = Date.now();
        const rest = this.p.restZoom;
        this.tweenZoom(Math.abs(this.zoomGoal - rest) > rest * 0.05 ? rest : rest * 1.8, BUTTON_ZOOM_MS);
        this.checkZoomPoint();
      } else {
        this.lastClick = { t, x, y };
      }
      return;
    }
    this.root.style.cursor = 'grab';
    const now = this.now();
    const recent = d.samples.filter((s) => now - s.t <= 100);
    const newest = recent[recent.length - 1];
    if (recent.length >= 2 && newest && now - newest.t <= 60) {
      const first = recent[0];
      const span = Math.max(1, newest.t - first.t);
      const pvx = (newest.x - first.x) / span;
      const pvy = (newest.y - first.y) / span;
      if (Math.abs(pvx) + Math.abs(pvy) > 0.15) {
        const k = 57.3 / (this.p.r * this.zoom);
        this.vx = pvx * 1000 * k;
        this.vy = pvy * 1000 * k;
      }
    }
    this.requestDraw();
  };

  private onPointerCancel = (): void => {
    if (!this.drag) return;
    this.drag = null;
    this.vx = this.vy = 0;
    this.root.style.cursor = 'grab';
    this.requestDraw();
  };

  private onPointerLeave = (): void => {
    if (this.drag || this.hover === null) return;
    this.hover = null;
    this.placeTooltip();
    this.requestDraw();
  };

  private onWheel = (e: WheelEvent): void => {
    e.preventDefault();
    this.endIntro();
    this.userMovedAt = Date.now();
    this.zoomTween = null;
    this.zoom = this.zoomGoal = clampZoom(this.zoom * Math.exp(-0.0015 * e.deltaY));
    this.reportLimits();
    this.ensureMapData();
    this.checkZoomPoint();
    this.requestDraw();
  };

  // ---- drawing ----

  private sizeCanvas(c: HTMLCanvasElement): CanvasRenderingContext2D | null {
    const { width, height } = this.p;
    const w = Math.max(1, Math.round(width * this.ratio));
    const h = Math.max(1, Math.round(height * this.ratio));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    c.style.width = `${width}px`;
    c.style.height = `${height}px`;
    const ctx = c.getContext('2d');
    ctx?.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    return ctx;
  }

  private view(): View {
    return { lon: this.lon, lat: this.lat, cx: this.p.cx, cy: this.p.cy, R: this.p.r * this.zoom };
  }

  private draw(moving: boolean): void {
    this.dirty = false;
    this.lastDrawAt = this.now();
    this.ratio = Math.min(2, window.devicePixelRatio || 1);
    const liteNow = moving && this.lite;
    const started = this.now();
    this.drawSky();
    this.drawLand(liteNow);
    this.drawPins();
    this.drawRoute();
    this.placeAnchors();
    this.root.dataset.lon = this.lon.toFixed(3);
    this.root.dataset.lat = this.lat.toFixed(3);
    this.root.dataset.zoom = this.zoom.toFixed(3);
    this.root.dataset.lite = this.lite ? 'on' : 'off';
    this.root.dataset.intro = this.introPending ? 'pending' : 'done';
    this.liteDrawn = liteNow;
    if (moving) this.meter(this.now() - started);
  }

  private meter(ms: number): void {
    this.drawTimes.push(ms);
    if (this.drawTimes.length > 2000) this.drawTimes.shift();
    this.costs.push(ms);
    if (this.costs.length < LITE_SAMPLES) return;
    const avg = this.costs.reduce((a, b) => a + b, 0) / this.costs.length;
    this.costs = [];
    if (avg > LITE_ON_MS) this.lite = true;
    else if (avg < LITE_OFF_MS) this.lite = false;
  }

  private drawSky(): void {
    const { width, height, cx, cy } = this.p;
    const R = this.p.r * this.zoom;
    const key = `${width}|${height}|${cx}|${cy}|${R.toFixed(2)}|${this.ratio}`;
    if (key === this.skyKey) return;
    this.skyKey = key;
    const ctx = this.sizeCanvas(this.sky);
    if (!ctx) return;
    ctx.clearRect(0, 0, width, height);
    const size = `${width}x${height}`;
    if (size !== this.starsFor) {
      this.stars = starField(width, height);
      this.starsFor = size;
    }
    for (const bright of [false, true]) {
      ctx.fillStyle = bright ? 'rgba(255,233,184,0.55)' : 'rgba(201,213,255,0.35)';
      const s = bright ? 1.6 : 1;
      for (const star of this.stars) if (star.bright === bright) ctx.fillRect(star.x - s / 2, star.y - s / 2, s, s);
    }
    const glow = ctx.createRadialGradient(cx, cy, 0, cx, cy, 1.2 * R);
    glow.addColorStop(0, 'rgba(110,140,255,0)');
    glow.addColorStop(0.78, 'rgba(110,140,255,0.3)');
    glow.addColorStop(1, 'rgba(110,140,255,0)');
    ctx.fillStyle = glow;
    ctx.beginPath();
    ctx.arc(cx, cy, 1.2 * R, 0, Math.PI * 2);
    ctx.fill();
    const body = ctx.createRadialGradient(cx - 0.35 * R, cy - 0.45 * R, 0, cx - 0.35 * R, cy - 0.45 * R, 1.45 * R);
    body.addColorStop(0, '#23356F');
    body.addColorStop(0.5, '#111B42');
    body.addColorStop(1, '#070C22');
    ctx.fillStyle = body;
    ctx.beginPath();
    ctx.arc(cx, cy, R, 0, Math.PI * 2);
    ctx.fill();
    ctx.strokeStyle = 'rgba(170,195,255,0.35)';
    ctx.lineWidth = 1.2;
    ctx.stroke();
  }

  private drawLand(lite: boolean): void {
    const { width, height, cx, cy, landStyle, homeCountry } = this.p;
    const R = this.p.r * this.zoom;
    const loaded = `${this.dots ? 'd' : ''}${this.world ? 'w' : ''}`;
    const key = [this.lon.toFixed(3), this.lat.toFixed(3), R, cx, cy, width, height, this.ratio, landStyle, homeCountry, lite, loaded].join('|');
    if (key === this.landKey) return;
    this.landKey = key;
    const ctx = this.sizeCanvas(this.land);
    if (!ctx) return;
    ctx.clearRect(0, 0, width, height);
    const p = this.projector.set(this.view());
    if (!lite) this.drawGraticule(ctx, p, landStyle);
    if (landStyle === 'solid') {
      if (this.world) this.drawSolid(ctx, p, this.world, homeCountry, lite);
    } else if (this.dots) {
      this.drawDots(ctx, p, lite);
    }
  }

  private drawGraticule(ctx: CanvasRenderingContext2D, p: Projector, style: GlobeProps['landStyle']): void {
    ctx.strokeStyle = style === 'dots' ? 'rgba(150,175,255,0.08)' : 'rgba(150,175,255,0.05)';
    ctx.lineWidth = 0.7;
    ctx.beginPath();
    const point = (lon: number, lat: number, pen: boolean): boolean => {
      const v = unit(lon, lat);
      p.project(v[0], v[1], v[2]);
      if (p.depth <= 0) return false;
      if (pen) ctx.lineTo(p.x, p.y);
      else ctx.moveTo(p.x, p.y);
      return true;
    };
    for (let lon = -180; lon < 180; lon += 30) {
      let pen = false;
      for (let lat = -78; lat <= 78; lat += 6) pen = point(lon, lat, pen);
    }
    for (const lat of [-60, -30, 0, 30, 60]) {
      let pen = false;
      for (let lon = -180; lon <= 180; lon += 6) pen = point(lon, lat, pen);
    }
    ctx.stroke();
  }

  private drawSolid(ctx: CanvasRenderingContext2D, p: Projector, world: WorldMap, home: string | null, lite: boolean): void {
    ctx.fillStyle = 'rgba(52,69,127,0.92)';
    ctx.beginPath();
    for (const ring of world.landRings) this.clipper.trace(ring, p, ctx);
    ctx.fill();

    const homeRings = world.countryRings(home);
    if (homeRings.length) {
      ctx.beginPath();
      for (const ring of homeRings) this.clipper.trace(ring, p, ctx);
      ctx.fillStyle = 'rgba(124,156,255,0.3)';
      ctx.fill();
      ctx.strokeStyle = 'rgba(185,203,255,0.7)';
      ctx.lineWidth = 1.1;
      ctx.stroke();
    }

    if (lite) return;
    ctx.strokeStyle = 'rgba(175,194,255,0.22)';
    ctx.lineWidth = 0.7;
    ctx.beginPath();
    for (const line of world.borders) {
      const n = line.length / 3;
      let pen = false;
      let lx = 0;
      let ly = 0;
      for (let i = 0; i < n; i++) {
        p.project(line[i * 3], line[i * 3 + 1], line[i * 3 + 2]);
        if (p.depth <= 0) {
          pen = false;
          continue;
        }
        if (!pen) {
          ctx.moveTo(p.x, p.y);
          pen = true;
        } else if (Math.abs(p.x - lx) + Math.abs(p.y - ly) >= 1.2 || i === n - 1) {
          ctx.lineTo(p.x, p.y);
        } else continue;
        lx = p.x;
        ly = p.y;
      }
    }
    ctx.stroke();
  }

  // The level of dot detail: 0 is the shipped dots, 1 and 2 the finer
  // generated grids, kept within the cell budget for the canvas.
  private dotLevel(R: number, lite: boolean): number {
    if (!this.world) return 0;
    const u = (R * Math.PI) / 180;
    let level = u < 9 ? 0 : u < 18 ? 1 : 2;
    const cells = (l: number) => (this.p.width * this.p.height) / (u * gridStep(l)) ** 2;
    while (level > 0 && cells(level) > DOT_CELL_BUDGET) level--;
    return Math.max(0, level - (lite ? 1 : 0));
  }

  private drawDots(ctx: CanvasRenderingContext2D, p: Projector, lite: boolean): void {
    const { width, height } = this.p;
    const R = p.R;
    const level = this.dotLevel(R, lite);
    this.root.dataset.dotLevel = String(level);
    this.dotCounts = [0, 0, 0];
    let size: number;
    if (level === 0) {
      const dots = this.dots!;
      const full = R > 250;
      size = full ? Math.min(4.2, Math.max(1.5, R * 0.0096)) : Math.min(3.4, Math.max(1.5, R / 82));
      this.projectDots(p, full ? dots.full : dots.thin, 0, (full ? dots.full : dots.thin).length / 3);
    } else {
      const grid = this.world!.grid(level as 1 | 2);
      const u = (R * Math.PI) / 180;
      size = Math.min(3.4, Math.max(1.5, u * gridStep(level) * 0.36));
      const corner = Math.max(
        Math.hypot(p.cx, p.cy),
        Math.hypot(width - p.cx, p.cy),
        Math.hypot(p.cx, height - p.cy),
        Math.hypot(width - p.cx, height - p.cy),
      );
      const d = corner / R;
      let first = 0;
      let last = grid.rowLats.length - 1;
      if (d < 1) {
        const band = (Math.asin(d) * 180) / Math.PI;
        while (first <= last && grid.rowLats[first] < this.lat - band) first++;
        while (last >= first && grid.rowLats[last] > this.lat + band) last--;
      }
      if (first <= last) this.projectDots(p, grid.dots, grid.rowStart[first], grid.rowStart[last + 1]);
    }
    const half = size / 2;
    for (let b = 0; b < 3; b++) {
      const pts = this.dotBands[b];
      const n = this.dotCounts[b];
      if (!n) continue;
      ctx.fillStyle = DOT_COLOURS[b];
      ctx.beginPath();
      for (let i = 0; i < n * 2; i += 2) ctx.rect(pts[i] - half, pts[i + 1] - half, size, size);
      ctx.fill();
    }
  }

  private projectDots(p: Projector, dots: Float32Array, from: number, to: number): void {
    const { width, height } = this.p;
    for (let i = from; i < to; i++) {
      p.project(dots[i * 3], dots[i * 3 + 1], dots[i * 3 + 2]);
      if (p.depth <= 0.06 || p.x < -4 || p.y < -4 || p.x > width + 4 || p.y > height + 4) continue;
      const band = p.depth < 0.4 ? 0 : p.depth < 0.75 ? 1 : 2;
      const n = this.dotCounts[band];
      let pts = this.dotBands[band];
      if (pts.length < (n + 1) * 2) {
        const bigger = new Float32Array(pts.length * 2);
        bigger.set(pts);
        this.dotBands[band] = pts = bigger;
      }
      pts[n * 2] = p.x;
      pts[n * 2 + 1] = p.y;
      this.dotCounts[band] = n + 1;
    }
  }

  private drawPins(): void {
    const { width, height, pins, selectedKey, markKey, origin, mode } = this.p;
    const ctx = this.sizeCanvas(this.pinsCanvas);
    if (!ctx) return;
    ctx.clearRect(0, 0, width, height);
    const p = this.projector.set(this.view());
    const ring = (x: number, y: number, r: number, colour: string, lw: number) => {
      ctx.strokeStyle = colour;
      ctx.lineWidth = lw;
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.stroke();
    };
    const disc = (x: number, y: number, r: number, colour: string) => {
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fill();
    };
    if (origin) {
      const v = unit(origin.lon, origin.lat);
      p.project(v[0], v[1], v[2]);
      if (p.depth > 0.04) {
        ring(p.x, p.y, 10, 'rgba(238,242,255,0.3)', 1);
        disc(p.x, p.y, 4, 'rgba(238,242,255,0.9)');
      }
    }
    this.projected = [];
    for (const pin of pins) {
      const v = unit(pin.c.lon, pin.c.lat);
      p.project(v[0], v[1], v[2]);
      if (p.depth > 0.04) this.projected.push({ key: pin.key, x: p.x, y: p.y, city: pin.city });
    }
    for (const [r, colour] of [
      [8, 'rgba(124,156,255,0.2)'],
      [3.2, '#7C9CFF'],
    ] as const) {
      ctx.fillStyle = colour;
      ctx.beginPath();
      for (const pin of this.projected) {
        ctx.moveTo(pin.x + r, pin.y);
        ctx.arc(pin.x, pin.y, r, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    const at = (key: string | null) => (key ? this.projected.find((q) => q.key === key) : undefined);
    const hovered = this.hover !== selectedKey ? at(this.hover) : undefined;
    if (hovered) ring(hovered.x, hovered.y, 10, 'rgba(238,242,255,0.55)', 1.4);
    const marked = at(markKey);
    if (marked) ring(marked.x, marked.y, 9, 'rgba(199,212,255,0.9)', 1.8);
    const selected = at(selectedKey);
    if (selected) {
      const colour = MODE_COLOUR[mode];
      if (mode === 'connected') disc(selected.x, selected.y, 22, 'rgba(52,211,153,0.14)');
      ctx.globalAlpha = 0.55;
      ring(selected.x, selected.y, 12, colour, 1.5);
      ctx.globalAlpha = 1;
      disc(selected.x, selected.y, 4.6, colour);
    }
  }

  private drawRoute(): void {
    const { origin, target, mode, preview } = this.p;
    const show = origin && target && (mode !== 'idle' || preview);
    const d = show ? arcPath(origin, target, this.view(), mode === 'failed' ? 0.56 : 1) : '';
    if (this.route.getAttribute('d') !== d) this.route.setAttribute('d', d);
    this.route.setAttribute('class', `globe-route globe-route-${mode}`);
    this.streak.setAttribute('d', mode === 'connected' ? d : '');
  }

  private measure(text: string, font: string): number {
    const key = `${font}|${text}`;
    let w = this.widths.get(key);
    if (w === undefined) {
      const ctx = this.pinsCanvas.getContext('2d');
      if (ctx) {
        ctx.font = font;
        w = ctx.measureText(text).width;
      }
      if (!w) w = text.length * 7;
      this.widths.set(key, w);
    }
    return w;
  }

  private pointOnCanvas(point: GeoPoint | null): { x: number; y: number } | null {
    if (!point) return null;
    const p = this.projector.set(this.view());
    const v = unit(point.lon, point.lat);
    p.project(v[0], v[1], v[2]);
    if (p.depth <= 0.04 || p.x < 0 || p.y < 0 || p.x > this.p.width || p.y > this.p.height) return null;
    return { x: p.x, y: p.y };
  }

  private place(el: HTMLElement, at: { x: number; y: number } | null): void {
    if (!at) {
      el.style.visibility = 'hidden';
      return;
    }
    el.style.visibility = 'visible';
    el.style.transform = `translate(${at.x.toFixed(1)}px, ${at.y.toFixed(1)}px)`;
  }

  private placeAnchors(): void {
    const { width, pins, selectedKey, target, origin, targetLabel, originLabel, mode } = this.p;
    const selected = pins.find((pin) => pin.key === selectedKey);
    const targetAt = this.pointOnCanvas(selected ? selected.c : target);

    this.targetLabel.textContent = targetLabel;
    this.targetLabel.style.color = LABEL_COLOUR[mode];
    if (targetAt && targetLabel) {
      const w = Math.min(180, this.measure(targetLabel, '700 13px Quicksand, sans-serif') + 4);
      let left = targetAt.x - w / 2;
      left = Math.min(Math.max(left, 4), width - 4 - w);
      this.place(this.targetLabel, { x: left - (180 - w) / 2, y: targetAt.y - 38 });
    } else this.place(this.targetLabel, null);

    const originAt = this.pointOnCanvas(origin);
    this.originLabel.textContent = originLabel;
    if (originAt && originLabel) {
      const w = this.measure(originLabel, '600 11.5px Quicksand, sans-serif');
      const right = originAt.x + 12 + w;
      this.place(this.originLabel, { x: right > width - 4 ? originAt.x - 12 - w : originAt.x + 12, y: originAt.y + 5 });
    } else this.place(this.originLabel, null);

    this.targetPulse.classList.toggle('globe-pulse-repeat', mode === 'connecting');
    this.place(this.targetPulse, mode === 'connecting' || mode === 'connected' ? targetAt : null);
    this.originPulse.classList.toggle('globe-pulse-breathe', mode === 'idle');
    this.place(this.originPulse, mode === 'idle' ? originAt : null);
    this.placeTooltip();
  }

  private placeTooltip(): void {
    const hovered = this.projected.find((q) => q.key === this.hover);
    if (!hovered || this.drag?.moved) {
      this.place(this.tooltip, null);
      return;
    }
    this.tooltip.textContent = hovered.city;
    const w = this.measure(hovered.city, '600 11.5px Quicksand, sans-serif') + 16;
    const x = Math.min(Math.max(hovered.x - w / 2, 4), this.p.width - 4 - w);
    this.place(this.tooltip, { x, y: Math.max(4, hovered.y - 34) });
  }
}
