// The backdrop without WebGL: in every element of class `field`, horizontal lines every 14 px that
// bend around the elements carrying `data-field` (its value the margin in px), drawn again on
// window load, on every resize, when the fonts are ready and when the colour scheme changes. They
// are drawn on a canvas, and only when what they bend around changed: a paint that touches a drawn
// canvas copies pixels, where a path of thousands of segments would be stroked again at every
// paint of the palette above it (each keystroke).

const LINE_GAP = 14;
const FIRST_LINE = 7;
const SAMPLE_PX = 10;
const DEFAULT_MARGIN = 16;
const MAX_DPR = 2;

export interface Obstacle {
  cx: number;
  cy: number;
  /** Half-width. */
  a: number;
  /** Half-height plus margin. */
  b: number;
}

/**
 * The lines of a w × h field around the obstacles, top to bottom: a straight line as its y, a bent
 * one as its y at x = 0, 10, 20, ... up to w + 10.
 */
export function fieldLines(w: number, h: number, obstacles: readonly Obstacle[]): (number | number[])[] {
  const sorted = [...obstacles].sort((p, q) => q.b - p.b);
  const out: (number | number[])[] = [];
  for (let y0 = FIRST_LINE; y0 < h; y0 += LINE_GAP) {
    const near = sorted.filter((o) => Math.abs(o.cy - y0) < 4 * o.b);
    if (near.length === 0) {
      out.push(y0);
      continue;
    }
    const ys: number[] = [];
    for (let x = 0; x <= w + SAMPLE_PX; x += SAMPLE_PX) {
      let y = y0;
      for (const o of sorted) {
        const ramp = 1.5 * o.b + 30;
        const t = Math.max(0, Math.abs(x - o.cx) - o.a);
        const s = Math.max(0, Math.abs(y - o.cy) / o.b);
        const reach = o.b * Math.cbrt(1 + s * s * s);
        const target = y < o.cy ? o.cy - reach : o.cy + reach;
        y += (target - y) * Math.exp(-((t / ramp) ** 2));
      }
      ys.push(y);
    }
    out.push(ys);
  }
  return out;
}

/** What each host's canvas was last drawn for. */
const drawnFor = new WeakMap<HTMLCanvasElement, string>();
let drawings = 0;

/** How many times lines were drawn (for tests and measurements). */
export const lineDrawings = (): number => drawings;

function canvasOf(host: HTMLElement): HTMLCanvasElement {
  const first = host.firstElementChild;
  if (first instanceof HTMLCanvasElement && first.classList.contains('field-lines')) return first;
  const c = document.createElement('canvas');
  c.className = 'field-lines';
  c.setAttribute('aria-hidden', 'true');
  host.prepend(c);
  return c;
}

/** Draws (or draws again) the lines of one `.field` element, or of every one, where they changed. */
export function drawFieldLines(only?: HTMLElement): void {
  const hosts = only ? [only] : document.querySelectorAll<HTMLElement>('.field');
  const color = getComputedStyle(document.documentElement).getPropertyValue('--input').trim() || '#8ab';
  const dpr = Math.min(window.devicePixelRatio || 1, MAX_DPR);
  for (const host of hosts) {
    const w = host.scrollWidth;
    const h = host.scrollHeight;
    const origin = host.getBoundingClientRect();
    const obstacles = [...host.querySelectorAll<HTMLElement>('[data-field]')].map((el) => {
      const r = el.getBoundingClientRect();
      const margin = Number(el.dataset.field);
      return {
        cx: r.left - origin.left + r.width / 2, cy: r.top - origin.top + r.height / 2, a: r.width / 2,
        b: r.height / 2 + (Number.isFinite(margin) && el.dataset.field !== '' ? margin : DEFAULT_MARGIN),
      };
    });
    const canvas = canvasOf(host);
    const key = JSON.stringify([w, h, dpr, color, obstacles]);
    if (drawnFor.get(canvas) === key) continue;
    drawnFor.set(canvas, key);
    drawings++;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const ctx = canvas.getContext('2d');
    if (!ctx) continue;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.strokeStyle = color;
    ctx.globalAlpha = 0.5;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (const line of fieldLines(w, h, obstacles)) {
      if (typeof line === 'number') {
        ctx.moveTo(0, line);
        ctx.lineTo(w, line);
      } else {
        line.forEach((y, i) => (i === 0 ? ctx.moveTo(0, y) : ctx.lineTo(i * SAMPLE_PX, y)));
      }
    }
    ctx.stroke();
  }
}

let installed = false;

const drawAll = () => drawFieldLines();

/**
 * Keeps the lines drawn from now on: on load, on every resize, once the fonts are ready and when the
 * colour scheme changes; at once in the host given (every one without).
 */
export function drawFieldLinesSoon(host?: HTMLElement): void {
  if (!installed) {
    installed = true;
    window.addEventListener('load', drawAll);
    window.addEventListener('resize', drawAll);
    window.matchMedia?.('(prefers-color-scheme: dark)')?.addEventListener?.('change', drawAll);
    void document.fonts?.ready.then(drawAll);
  }
  drawFieldLines(host);
}
