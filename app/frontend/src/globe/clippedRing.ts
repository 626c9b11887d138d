import type { Projector } from './projection';

// The part of a canvas context a ring is traced into.
export interface PathSink {
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  arc(x: number, y: number, r: number, start: number, end: number, counterclockwise?: boolean): void;
  closePath(): void;
}

const THIN_PX = 1.2;
const TURN = Math.PI * 2;
const MOVE = 0;
const LINE = 1;
const ARC = 2;

const wrapPi = (a: number) => {
  let x = a % TURN;
  if (x > Math.PI) x -= TURN;
  else if (x < -Math.PI) x += TURN;
  return x;
};

function grow(a: Float32Array<ArrayBuffer>, n: number): Float32Array<ArrayBuffer> {
  if (a.length >= n) return a;
  const b = new Float32Array(Math.max(n, a.length * 2));
  b.set(a);
  return b;
}

function growCommands(a: Float64Array<ArrayBuffer>, n: number): Float64Array<ArrayBuffer> {
  if (a.length >= n) return a;
  const b = new Float64Array(Math.max(n, a.length * 2));
  b.set(a);
  return b;
}

// Traces rings of unit vectors as the filled outline of their visible part:
// where a ring runs behind the globe, the outline circle stands in for it,
// so that land cut by the horizon still closes. Buffers are reused from ring
// to ring.
export class RingClipper {
  private xs = new Float32Array(512);
  private ys = new Float32Array(512);
  private ds = new Float32Array(512);
  private cmds = new Float64Array(1024);
  private nCmds = 0;
  private cx = 0;
  private cy = 0;
  private R = 1;
  private hx = 0;
  private hy = 0;

  // Traces one ring into the sink; returns false when nothing of it shows.
  trace(ring: Float32Array, p: Projector, sink: PathSink): boolean {
    const n = ring.length / 3;
    if (n < 3) return false;
    this.xs = grow(this.xs, n);
    this.ys = grow(this.ys, n);
    this.ds = grow(this.ds, n);
    const { xs, ys, ds } = this;
    let visible = 0;
    for (let i = 0; i < n; i++) {
      p.project(ring[i * 3], ring[i * 3 + 1], ring[i * 3 + 2]);
      xs[i] = p.x;
      ys[i] = p.y;
      ds[i] = p.depth;
      if (p.depth > 0) visible++;
    }
    if (visible === 0) return false;
    if (visible === n) return this.polygon(n, sink);
    this.cx = p.cx;
    this.cy = p.cy;
    this.R = p.R;
    return this.clipped(ring, n, p, sink);
  }

  private polygon(n: number, sink: PathSink): boolean {
    const { xs, ys } = this;
    let kept = 1;
    let lx = xs[0];
    let ly = ys[0];
    // Count first, so that a ring too small to show draws nothing.
    for (let i = 1; i < n; i++) {
      if (Math.abs(xs[i] - lx) + Math.abs(ys[i] - ly) >= THIN_PX) {
        kept++;
        lx = xs[i];
        ly = ys[i];
      }
    }
    if (kept < 3) return false;
    sink.moveTo(xs[0], ys[0]);
    lx = xs[0];
    ly = ys[0];
    for (let i = 1; i < n; i++) {
      if (Math.abs(xs[i] - lx) + Math.abs(ys[i] - ly) >= THIN_PX) {
        sink.lineTo(xs[i], ys[i]);
        lx = xs[i];
        ly = ys[i];
      }
    }
    sink.closePath();
    return true;
  }

  // The horizon point between a hidden point h and a visible point v, in hx, hy.
  private horizon(ring: Float32Array, h: number, v: number, p: Projector): void {
    const dh = this.ds[h];
    const t = dh / (dh - this.ds[v]);
    const x = ring[h * 3] + t * (ring[v * 3] - ring[h * 3]);
    const y = ring[h * 3 + 1] + t * (ring[v * 3 + 1] - ring[h * 3 + 1]);
    const z = ring[h * 3 + 2] + t * (ring[v * 3 + 2] - ring[h * 3 + 2]);
    const len = Math.hypot(x, y, z) || 1;
    p.project(x / len, y / len, z / len);
    this.hx = p.x;
    this.hy = p.y;
  }

  private push(kind: number, a: number, b: number): void {
    this.cmds = growCommands(this.cmds, this.nCmds + 3);
    this.cmds[this.nCmds++] = kind;
    this.cmds[this.nCmds++] = a;
    this.cmds[this.nCmds++] = b;
  }

  private angleOf(x: number, y: number): number {
    return Math.atan2(y - this.cy, x - this.cx);
  }

  private clipped(ring: Float32Array, n: number, p: Projector, sink: PathSink): boolean {
    const { xs, ys, ds } = this;
    let i0 = 0;
    while (!(ds[i0] > 0 && !(ds[(i0 + n - 1) % n] > 0))) i0++;
    this.nCmds = 0;

    this.horizon(ring, (i0 + n - 1) % n, i0, p);
    this.push(MOVE, this.hx, this.hy);
    let lx = this.hx;
    let ly = this.hy;
    let angle = this.angleOf(lx, ly);
    // The ring's whole turn around the centre, and the drawn path's.
    let total = 0;
    let drawn = 0;
    let hiddenSweep = 0;
    let exitAngle = 0;
    const turnTo = (x: number, y: number): number => {
      const a = this.angleOf(x, y);
      const d = wrapPi(a - angle);
      angle = a;
      total += d;
      return d;
    };

    for (let j = 0; j < n; j++) {
      const k = (i0 + j) % n;
      const k1 = (k + 1) % n;
      if (ds[k] > 0) {
        drawn += turnTo(xs[k], ys[k]);
        if (Math.abs(xs[k] - lx) + Math.abs(ys[k] - ly) >= THIN_PX) {
          this.push(LINE, xs[k], ys[k]);
          lx = xs[k];
          ly = ys[k];
        }
        if (!(ds[k1] > 0)) {
          this.horizon(ring, k1, k, p);
          drawn += turnTo(this.hx, this.hy);
          this.push(LINE, this.hx, this.hy);
          lx = this.hx;
          ly = this.hy;
          exitAngle = angle;
          hiddenSweep = 0;
        }
      } else {
        hiddenSweep += turnTo(xs[k], ys[k]);
        if (ds[k1] > 0) {
          this.horizon(ring, k, k1, p);
          hiddenSweep += turnTo(this.hx, this.hy);
          drawn += hiddenSweep;
          this.push(ARC, exitAngle, hiddenSweep);
          lx = this.hx;
          ly = this.hy;
        }
      }
    }

    // A ring around the view's pole region turns once around the centre;
    // when the arcs lost that turn, the widest one in its direction takes it.
    const turns = Math.round(total / TURN);
    if (turns !== 0 && Math.round(drawn / TURN) !== turns) {
      const dir = Math.sign(turns);
      let best = -1;
      for (let c = 0; c < this.nCmds; c += 3) {
        if (this.cmds[c] === ARC && (best < 0 || this.cmds[c + 2] * dir > this.cmds[best + 2] * dir)) best = c;
      }
      if (best >= 0) this.cmds[best + 2] += dir * TURN;
    }

    for (let c = 0; c < this.nCmds; c += 3) {
      const kind = this.cmds[c];
      const a = this.cmds[c + 1];
      const b = this.cmds[c + 2];
      if (kind === MOVE) sink.moveTo(a, b);
      else if (kind === LINE) sink.lineTo(a, b);
      else {
        // A context draws a sweep of a whole turn or more as one circle that
        // ends where it started: go round in halves.
        const pieces = Math.max(1, Math.ceil(Math.abs(b) / Math.PI));
        for (let s = 0; s < pieces; s++) {
          sink.arc(this.cx, this.cy, this.R, a + (b * s) / pieces, a + (b * (s + 1)) / pieces, b < 0);
        }
      }
    }
    sink.closePath();
    return true;
  }
}
