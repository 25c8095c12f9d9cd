// The backdrop without WebGL: in every element of class `field`, horizontal lines every 14 px that
// bend around the elements carrying `data-field` (its value the margin in px), drawn again on
// window load, on every resize and when the fonts are ready.

const LINE_GAP = 14;
const FIRST_LINE = 7;
const SAMPLE_PX = 10;
const DEFAULT_MARGIN = 16;

export interface Obstacle {
  cx: number;
  cy: number;
  /** Half-width. */
  a: number;
  /** Half-height plus margin. */
  b: number;
}

/** The one path of a w × h field around the obstacles. */
export function fieldPath(w: number, h: number, obstacles: readonly Obstacle[]): string {
  const sorted = [...obstacles].sort((p, q) => q.b - p.b);
  let d = '';
  for (let y0 = FIRST_LINE; y0 < h; y0 += LINE_GAP) {
    const near = sorted.filter((o) => Math.abs(o.cy - y0) < 4 * o.b);
    if (near.length === 0) {
      d += `M0 ${y0.toFixed(1)}H${w}`;
      continue;
    }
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
      d += `${x === 0 ? 'M' : 'L'}${x} ${y.toFixed(1)}`;
    }
  }
  return d;
}

const SVG = 'http://www.w3.org/2000/svg';

/** Draws (or draws again) the lines of one `.field` element, or of every one. */
export function drawFieldLines(only?: HTMLElement): void {
  const hosts = only ? [only] : document.querySelectorAll<HTMLElement>('.field');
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
    let svg = host.firstElementChild;
    if (!(svg instanceof SVGSVGElement) || !svg.classList.contains('field-lines')) {
      svg = document.createElementNS(SVG, 'svg');
      (svg as SVGSVGElement).classList.add('field-lines');
      (svg as SVGSVGElement).setAttribute('aria-hidden', 'true');
      svg.append(document.createElementNS(SVG, 'path'));
      host.prepend(svg);
    }
    svg.setAttribute('width', String(w));
    svg.setAttribute('height', String(h));
    svg.firstElementChild!.setAttribute('d', fieldPath(w, h, obstacles));
  }
}

let installed = false;

const drawAll = () => drawFieldLines();

/**
 * Keeps the lines drawn from now on: on load, on every resize and once the fonts are ready; at once in
 * the host given (every one without).
 */
export function drawFieldLinesSoon(host?: HTMLElement): void {
  if (!installed) {
    installed = true;
    window.addEventListener('load', drawAll);
    window.addEventListener('resize', drawAll);
    void document.fonts?.ready.then(drawAll);
  }
  drawFieldLines(host);
}
