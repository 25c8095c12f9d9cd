// The motion of the palette backdrop's filings: short strokes laid out over the window that turn to
// follow a field around the palette's box, swing in when it opens and ripple when it changes. Pure
// numbers, no drawing: `backdrop.ts` draws them.

export const AREA_PER_FILING = 4500;
export const MIN_SPACING = 21;
const POLE_OFFSETS = [-0.8, -0.4, 0, 0.4, 0.8];
const POLE_INSET = 24;
export const TIME_SCALE = 1.6;
export const MAX_STEP_S = 0.05;
const SPREAD_PX_S = 1500;
export const RIPPLE_TURN = 0.22;
export const RIPPLE_RESIZE = 0.3;
const RIPPLE_START = 60;
const RIPPLE_SPEED = 1100;
const RIPPLE_WIDTH = 70;
const RIPPLE_LIFE = 1.2;

/** The minimal standard Lehmer generator: values in (0, 1). */
export function lehmer(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

export interface Box {
  cx: number;
  cy: number;
  /** Half-width and half-height. */
  a: number;
  h: number;
}

/** Struct of arrays: one entry per filing. */
export interface Filings {
  n: number;
  x: Float32Array;
  y: Float32Array;
  angle: Float32Array;
  vel: Float32Array;
  opacity: Float32Array;
  offset: Float32Array;
  delay: Float32Array;
  k: Float32Array;
  z: Float32Array;
  jitter: Float32Array;
  length: Float32Array;
  sign: Float32Array;
  shy: Float32Array;
  target: Float32Array;
  targetOpacity: Float32Array;
  /** Distance from the box. */
  dist: Float32Array;
}

/** The filings of a window of w × h CSS px; the same size always gives the same field. */
export function layout(w: number, h: number): Filings {
  const s = Math.max(MIN_SPACING, Math.sqrt((w * h) / AREA_PER_FILING));
  const cols = Math.max(0, Math.ceil((w - s / 2) / s));
  const rows = Math.max(0, Math.ceil((h - s / 2) / s));
  const n = cols * rows;
  const f = (): Float32Array => new Float32Array(n);
  const out: Filings = {
    n, x: f(), y: f(), angle: f(), vel: f(), opacity: f(), offset: f(), delay: f(), k: f(), z: f(), jitter: f(),
    length: f(), sign: f(), shy: f(), target: f(), targetOpacity: f(), dist: f(),
  };
  const rnd = lehmer(11);
  let i = 0;
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++, i++) {
      out.x[i] = s / 2 + c * s + (rnd() - 0.5) * s * 0.8;
      out.y[i] = s / 2 + r * s + (rnd() - 0.5) * s * 0.8;
      out.k[i] = 9 + rnd() * MAX_K_SPAN;
      out.z[i] = 0.28 + rnd() * 0.42;
      out.jitter[i] = rnd() * 0.28;
      out.length[i] = 25 + rnd() * 27.5;
      out.sign[i] = rnd() < 0.5 ? -1 : 1;
      out.shy[i] = 0.6 + rnd() * 0.4;
    }
  }
  return out;
}

/** Distance from a point to the box's rectangle (0 inside). */
function distance(px: number, py: number, b: Box): number {
  const dx = Math.max(0, Math.abs(px - b.cx) - b.a);
  const dy = Math.max(0, Math.abs(py - b.cy) - b.h);
  return Math.hypot(dx, dy);
}

/** Each filing's target angle, target opacity and distance, for the box. */
export function aim(f: Filings, b: Box): void {
  for (let i = 0; i < f.n; i++) {
    const px = f.x[i];
    const py = f.y[i];
    let vx = 0;
    let vy = 0;
    for (const o of POLE_OFFSETS) {
      const py0 = b.cy + o * b.h;
      const sx = px - (b.cx - b.a + POLE_INSET);
      const sy = py - py0;
      const qx = px - (b.cx + b.a - POLE_INSET);
      const ls = sx * sx + sy * sy || 1;
      const lq = qx * qx + sy * sy || 1;
      vx += sx / ls - qx / lq;
      vy += sy / ls - sy / lq;
    }
    const strength = Math.hypot(vx, vy) / 5;
    const d = distance(px, py, b);
    f.target[i] = Math.atan2(vy, vx);
    f.dist[i] = d;
    f.targetOpacity[i] = d <= 4 ? 0 : Math.min(1, 0.3 + strength * 95) * f.shy[i];
  }
}

/** A difference of angles folded into −π/2..π/2: a filing has no head. */
function fold(d: number): number {
  const p = Math.PI;
  return ((((d + p / 2) % p) + p) % p) - p / 2;
}

const MAX_K_SPAN = 17;
/** The stiffest spring. The step below stays stable only while k * dt is well under 2; a long frame
 * (a busy machine: every step at its longest) would make the stiffest filings swing ever wider. */
const MAX_K = 9 + MAX_K_SPAN;
const MAX_KDT = 1;

/** Below these a filing counts as at rest. */
const REST_VEL = 1e-3;
const REST_OPACITY = 2e-3;

export class Field {
  clock = 0;
  /** Whether the last step moved anything that shows: a filing not at rest, or a ripple. */
  moving = true;
  private ripples: { at: number; strength: number }[] = [];

  constructor(readonly filings: Filings) {}

  /** An opening: the clock and ripples start again; settled, every filing is already in line. */
  reset(box: Box, settled: boolean): void {
    const f = this.filings;
    this.clock = 0;
    this.moving = true;
    this.ripples = [];
    aim(f, box);
    const rnd = lehmer(7 + f.n);
    for (let i = 0; i < f.n; i++) {
      f.offset[i] = 0;
      f.delay[i] = f.dist[i] / SPREAD_PX_S + f.jitter[i];
      if (settled) {
        f.angle[i] = f.target[i];
        f.vel[i] = 0;
        f.opacity[i] = f.targetOpacity[i];
      } else {
        f.angle[i] = rnd() * Math.PI;
        f.vel[i] = (rnd() - 0.5) * 6;
        f.opacity[i] = 0;
      }
    }
  }

  ripple(strength: number): void {
    this.ripples.push({ at: this.clock, strength });
  }

  /** Moves every filing on by dt seconds (already scaled). */
  step(dt: number): void {
    const f = this.filings;
    this.clock += dt;
    const clock = this.clock;
    this.ripples = this.ripples.filter((r) => clock - r.at <= RIPPLE_LIFE);
    const ripples = this.ripples;
    const toward = Math.min(1, 14 * dt);
    const fade = Math.min(1, 7 * dt);
    let moving = ripples.length > 0;
    const substeps = Math.max(1, Math.ceil((dt * MAX_K) / MAX_KDT));
    const h = dt / substeps;
    for (let i = 0; i < f.n; i++) {
      if (clock <= f.delay[i]) {
        // Waiting to swing in, unless already in place (a settled opening).
        if (Math.abs(f.targetOpacity[i] - f.opacity[i]) > REST_OPACITY) moving = true;
        continue;
      }
      let e = 0;
      let m = 0;
      for (const r of ripples) {
        const u = (f.dist[i] - RIPPLE_START - RIPPLE_SPEED * (clock - r.at)) / RIPPLE_WIDTH;
        const term = r.strength * Math.exp(-u * u);
        e += term;
        if (term > m) m = term;
      }
      const k = f.k[i];
      const push = e * f.sign[i] * 110;
      let v = f.vel[i];
      let a = f.angle[i];
      for (let s = 0; s < substeps; s++) {
        v += (k * k * fold(f.target[i] - a) - 2 * f.z[i] * k * v + push) * h;
        a += v * h;
      }
      f.vel[i] = v;
      f.angle[i] = a;
      f.offset[i] += (m * 7 - f.offset[i]) * toward;
      f.opacity[i] += (f.targetOpacity[i] - f.opacity[i]) * fade;
      if (!moving && (Math.abs(v) > REST_VEL || Math.abs(f.targetOpacity[i] - f.opacity[i]) > REST_OPACITY || f.offset[i] > REST_OPACITY)) moving = true;
    }
    this.moving = moving;
  }
}
