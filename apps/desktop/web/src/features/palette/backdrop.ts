// The palette's backdrop: the filings of `field.ts` drawn with WebGL on one canvas that moves into
// whichever overlay host opens, in one draw per frame; without WebGL, a still drawing of lines that
// bend around the box (the hosts get the class `field`). Each filing is one triangle of three vertices
// carrying its centre, angle, length and opacity: a software renderer's cost grows with the primitives
// and the rows each crosses (instanced quads draw many times slower, two triangles per stroke half
// again). The loop stops once the field is at rest and wakes on a ripple or a change of the box or the
// window. A software renderer counts as no WebGL: it takes several ms a frame to draw the filings, and
// every keystroke would send a ripple through them.
//
//   const close = openBackdrop(host, box);   // the filings swing in around the box
//   rippleBackdrop();                         // the highlighted row or the query changed
//   close();
import { drawFieldLines, drawFieldLinesSoon, lineDrawings } from './fieldLines';
import { shellBridge } from '../../shared/ipc/shell';
import { type Box, Field, aim, MAX_STEP_S, RIPPLE_RESIZE, RIPPLE_TURN, TIME_SCALE, layout } from './field';

const REOPEN_SETTLED_MS = 150;
const BOX_EASE_MS = 50;
const STROKE_SCALE = 3.2;
const MAX_DPR = 2;
/** Below this a filing draws nothing visible (under half a step of 8-bit colour). */
const MIN_OPACITY = 1 / 512;

const VERTEX = `#version 300 es
in vec2 corner;
in vec4 inst;     // centre x, y (CSS px), angle, length
in float alpha;
uniform vec2 view; // CSS px
out vec2 uv;
out float a;
void main() {
  float len = inst.w * ${STROKE_SCALE.toFixed(1)};
  vec2 dir = vec2(cos(inst.z), sin(inst.z));
  vec2 nrm = vec2(-dir.y, dir.x);
  vec2 p = inst.xy + dir * corner.x * len * 0.5 + nrm * corner.y;
  uv = vec2(corner.x * 0.5 + 0.5, corner.y);
  a = alpha;
  gl_Position = vec4(p / view * vec2(2.0, -2.0) + vec2(-1.0, 1.0), 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 uv;
in float a;
uniform vec4 color;
out vec4 outColor;
void main() {
  float ends = smoothstep(0.0, 0.325, uv.x) * smoothstep(0.0, 0.325, 1.0 - uv.x);
  float across = clamp(1.0 - abs(uv.y), 0.0, 1.0);
  outColor = color * (a * ends * across);
}`;

/** The same shaders in WebGL 1's dialect. */
const toGl1 = (src: string, fragment: boolean) => src
  .replace('#version 300 es\n', fragment ? '' : '')
  .replace(/\bin (vec|float)/g, fragment ? 'varying $1' : 'attribute $1')
  .replace(/\bout (vec2|float) /g, 'varying $1 ')
  .replace('out vec4 outColor;', '')
  .replace('outColor =', 'gl_FragColor =');

interface Gl {
  gl: WebGL2RenderingContext | WebGLRenderingContext;
  corners: WebGLBuffer;
  filings: WebGLBuffer;
  view: WebGLUniformLocation | null;
  color: WebGLUniformLocation | null;
}

/** Floats per vertex of the filings' buffer: centre x, y, angle, length, opacity. */
const PER_VERTEX = 5;
/**
 * A stroke's one triangle, as corners (−1 to 1 along, px across): from a point at its start to 3 px
 * either side at its end, so it holds the whole soft 1-px line from a third of the way on; before that
 * the line is fading out toward its tip anyway.
 */
const WEDGE = [-1, 0, 1, -3, 1, 3];

let canvas: HTMLCanvasElement | null = null;
let gl: Gl | null = null;
let fallback = false;
let lost = false;
let field: Field | null = null;
let size = { w: 0, h: 0 };
let vertexData = new Float32Array(0);
/** The number of filings the corner and filings buffers hold. */
let cornersFor = 0;
let color: [number, number, number, number] = [0.5, 0.6, 0.8, 1];

let host: HTMLElement | null = null;
let boxEl: HTMLElement | null = null;
let shown: Box | null = null;
/** The box of the last frame drawn. */
let drawnBox: Box | null = null;
/** The box's own rectangle at the last frame. */
let lastTarget: Box | null = null;
let frame = 0;
let lastAt = 0;
let firstFrame = true;
let closedAt = -Infinity;
let stopListening: (() => void) | null = null;

function compile(g: WebGLRenderingContext | WebGL2RenderingContext, webgl2: boolean): WebGLProgram | null {
  const shader = (type: number, src: string) => {
    const s = g.createShader(type)!;
    g.shaderSource(s, webgl2 ? src : toGl1(src, type === g.FRAGMENT_SHADER));
    g.compileShader(s);
    return s;
  };
  const p = g.createProgram()!;
  g.attachShader(p, shader(g.VERTEX_SHADER, VERTEX));
  g.attachShader(p, shader(g.FRAGMENT_SHADER, FRAGMENT));
  g.bindAttribLocation(p, 0, 'corner');
  g.bindAttribLocation(p, 1, 'inst');
  g.bindAttribLocation(p, 2, 'alpha');
  g.linkProgram(p);
  if (!g.getProgramParameter(p, g.LINK_STATUS)) {
    if (!g.isContextLost()) console.warn(`palette backdrop: ${g.getProgramInfoLog(p) ?? 'the shaders did not link'}`);
    return null;
  }
  return p;
}

const SOFTWARE_RENDERERS = ['llvmpipe', 'softpipe', 'swrast', 'software rasterizer', 'lavapipe'];

/** Whether a GL renderer's name is a software one, or no name at all. */
export function softwareRenderer(name: unknown): boolean {
  if (typeof name !== 'string' || name.trim() === '') return true;
  const n = name.toLowerCase();
  return SOFTWARE_RENDERERS.some((soft) => n.includes(soft));
}

/**
 * The renderer's own name: the desktop shell's, where WebGL answers a made-up one; else WebGL's
 * unmasked name where the page may read it; else the masked one.
 */
function rendererName(g: WebGLRenderingContext | WebGL2RenderingContext): unknown {
  const shell = shellBridge();
  if (shell && shell.glRenderer !== undefined) return shell.glRenderer;
  const info = g.getExtension('WEBGL_debug_renderer_info') as { UNMASKED_RENDERER_WEBGL: number } | null;
  return g.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : g.RENDERER);
}

/** The context and its program, or null (the fallback from then on). */
function build(c: HTMLCanvasElement): Gl | null {
  if (typeof WebGLRenderingContext === 'undefined') return null;
  // Where the shell names a software renderer no context is made at all: making one loads the GL
  // driver into the web process (a tenth of a second and more), and the palette mounts with the window.
  const shell = shellBridge();
  if (shell && shell.glRenderer !== undefined && softwareRenderer(shell.glRenderer)) return null;
  const opts: WebGLContextAttributes = {
    alpha: true, antialias: false, premultipliedAlpha: true, depth: false, stencil: false, powerPreference: 'low-power',
  };
  const g2 = c.getContext('webgl2', opts);
  const g = g2 ?? c.getContext('webgl', opts);
  if (!g) return null;
  if (softwareRenderer(rendererName(g))) {
    g.getExtension('WEBGL_lose_context')?.loseContext();
    return null;
  }
  const program = compile(g, g2 !== null);
  if (!program) return null;
  g.useProgram(program);
  const corners = g.createBuffer()!;
  g.enableVertexAttribArray(0);
  const filings = g.createBuffer()!;
  g.bindBuffer(g.ARRAY_BUFFER, filings);
  g.enableVertexAttribArray(1);
  g.vertexAttribPointer(1, 4, g.FLOAT, false, PER_VERTEX * 4, 0);
  g.enableVertexAttribArray(2);
  g.vertexAttribPointer(2, 1, g.FLOAT, false, PER_VERTEX * 4, 16);
  g.enable(g.BLEND);
  g.blendFunc(g.ONE, g.ONE_MINUS_SRC_ALPHA);
  return { gl: g, corners, filings, view: g.getUniformLocation(program, 'view'), color: g.getUniformLocation(program, 'color') };
}

/** The page's `--input` colour, premultiplied, read by painting one pixel with it. */
function readColor(): void {
  try {
    const probe = document.createElement('canvas');
    probe.width = probe.height = 1;
    const ctx = probe.getContext('2d');
    if (!ctx) return;
    ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--input').trim() || '#8ab';
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    const al = a / 255;
    color = [(r / 255) * al, (g / 255) * al, (b / 255) * al, al];
  } catch {
    // The last colour stays.
  }
}

/** The canvas, made on first use; false when WebGL is missing (the fallback from then on). */
function ensureCanvas(): boolean {
  if (fallback) return false;
  if (canvas) return true;
  const c = document.createElement('canvas');
  c.className = 'field-gl';
  c.setAttribute('aria-hidden', 'true');
  gl = build(c);
  if (!gl) {
    fallback = true;
    return false;
  }
  c.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    lost = true;
    stopLoop();
  });
  c.addEventListener('webglcontextrestored', () => {
    lost = false;
    cornersFor = 0;
    gl = build(c);
    if (!gl) useFallback();
    else wake();
  });
  canvas = c;
  return true;
}

function boxOf(el: HTMLElement): Box {
  const r = el.getBoundingClientRect();
  return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, a: r.width / 2, h: r.height / 2 };
}

/** Lays the filings out again when the window's size changed; answers whether it did. */
function fitWindow(): boolean {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (field && w === size.w && h === size.h) return false;
  size = { w, h };
  field = new Field(layout(w, h));
  vertexData = new Float32Array(field.filings.n * WEDGE.length / 2 * PER_VERTEX);
  cornersFor = 0;
  if (canvas) {
    const dpr = Math.min(window.devicePixelRatio || 1, MAX_DPR);
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  return true;
}

function draw(): void {
  if (!gl || !field || lost) return;
  const { gl: g } = gl;
  const f = field.filings;
  const b = shown!;
  const corners = WEDGE.length / 2;
  if (cornersFor !== f.n) {
    const wedges = new Float32Array(f.n * WEDGE.length);
    for (let i = 0; i < f.n; i++) wedges.set(WEDGE, i * WEDGE.length);
    g.bindBuffer(g.ARRAY_BUFFER, gl.corners);
    g.bufferData(g.ARRAY_BUFFER, wedges, g.STATIC_DRAW);
    g.vertexAttribPointer(0, 2, g.FLOAT, false, 0, 0);
    // Sized once: each frame writes into it rather than making a new store.
    g.bindBuffer(g.ARRAY_BUFFER, gl.filings);
    g.bufferData(g.ARRAY_BUFFER, vertexData.byteLength, g.DYNAMIC_DRAW);
    cornersFor = f.n;
  }
  const v = vertexData;
  // Filings not yet faded in cost the renderer as much as shown ones: they are left out.
  let o = 0;
  let shownFilings = 0;
  for (let i = 0; i < f.n; i++) {
    if (f.opacity[i] < MIN_OPACITY) continue;
    let x = f.x[i];
    let y = f.y[i];
    if (f.offset[i] !== 0) {
      const dx = x - b.cx;
      const dy = y - b.cy;
      const l = Math.hypot(dx, dy) || 1;
      x += (dx / l) * f.offset[i];
      y += (dy / l) * f.offset[i];
    }
    for (let k = 0; k < corners; k++, o += PER_VERTEX) {
      v[o] = x;
      v[o + 1] = y;
      v[o + 2] = f.angle[i];
      v[o + 3] = f.length[i];
      v[o + 4] = f.opacity[i];
    }
    shownFilings++;
  }
  g.viewport(0, 0, canvas!.width, canvas!.height);
  g.clearColor(0, 0, 0, 0);
  g.clear(g.COLOR_BUFFER_BIT);
  g.uniform2f(gl.view, size.w, size.h);
  g.uniform4f(gl.color, ...color);
  if (shownFilings > 0) {
    g.bindBuffer(g.ARRAY_BUFFER, gl.filings);
    g.bufferSubData(g.ARRAY_BUFFER, 0, v.subarray(0, o));
    g.drawArrays(g.TRIANGLES, 0, shownFilings * corners);
  }
  stats.frames++;
}

/** One frame: follows the box, steps the filings and draws them. */
function tick(now: number): void {
  frame = 0;
  if (!host || !boxEl || !field) return;
  const resized = fitWindow();
  const target = boxOf(boxEl);
  if (resized) {
    shown = target;
    field!.reset(target, true);
  } else if (firstFrame || !shown || !lastTarget) {
    shown = target;
  } else {
    const k = 1 - Math.exp(-(now - lastAt) / BOX_EASE_MS);
    if (Math.abs(target.h - lastTarget!.h) * 2 > 1) field.ripple(RIPPLE_RESIZE);
    const near = Math.abs(target.cx - shown.cx) + Math.abs(target.cy - shown.cy) + Math.abs(target.a - shown.a) + Math.abs(target.h - shown.h) < 0.1;
    shown = near ? target : {
      cx: shown.cx + (target.cx - shown.cx) * k, cy: shown.cy + (target.cy - shown.cy) * k,
      a: shown.a + (target.a - shown.a) * k, h: shown.h + (target.h - shown.h) * k,
    };
  }
  lastTarget = target;
  const dt = firstFrame || resized ? 0 : Math.min(MAX_STEP_S, Math.max(0, (now - lastAt) / 1000)) * TIME_SCALE;
  firstFrame = false;
  lastAt = now;
  const moved = !drawnBox || drawnBox.cx !== shown.cx || drawnBox.cy !== shown.cy || drawnBox.a !== shown.a || drawnBox.h !== shown.h;
  if (moved && drawnBox) aim(field.filings, shown);
  field.step(dt);
  // A field at rest with its box still needs no new picture, nor frames: the last one stays on the
  // canvas until a ripple or a change of the box or the window wakes the loop.
  if (dt === 0 || moved || field.moving) {
    draw();
    drawnBox = shown;
  }
  const still = !moved && !field.moving && shown === target;
  if (!still && document.visibilityState === 'visible') frame = requestAnimationFrame(tick);
}

function stopLoop(): void {
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
}

function wake(): void {
  if (!host || frame || lost || document.visibilityState !== 'visible') return;
  lastAt = performance.now();
  frame = requestAnimationFrame(tick);
}

function useFallback(): void {
  fallback = true;
  stopLoop();
  canvas?.remove();
  if (host) {
    host.classList.add('field');
    drawFieldLinesSoon(host);
  }
}

/** Builds the canvas and draws one settled frame into the hidden host, so that the first opening is quick. */
export function prerenderBackdrop(into: HTMLElement, box: HTMLElement): void {
  if (!ensureCanvas()) {
    into.classList.add('field');
    drawFieldLinesSoon(into);
    return;
  }
  into.prepend(canvas!);
  readColor();
  fitWindow();
  shown = boxOf(box);
  field!.reset(shown, true);
  draw();
  drawnBox = null;
  count(null);
}

/** Starts the effect in the overlay's host around its box; answers the function that stops it. */
export function openBackdrop(into: HTMLElement, box: HTMLElement): () => void {
  if (!ensureCanvas()) {
    into.classList.add('field');
    drawFieldLinesSoon(into);
    count(false);
    return () => {};
  }
  into.prepend(canvas!);
  host = into;
  boxEl = box;
  readColor();
  fitWindow();
  shown = boxOf(box);
  const settled = performance.now() - closedAt <= REOPEN_SETTLED_MS;
  field!.reset(shown, settled);
  count(settled);
  firstFrame = true;
  drawnBox = null;
  lastTarget = null;
  stopLoop();
  tick(performance.now());

  const onResize = () => wake();
  const onVisible = () => (document.visibilityState === 'visible' ? wake() : stopLoop());
  const scheme = window.matchMedia?.('(prefers-color-scheme: dark)');
  const onScheme = () => { readColor(); wake(); };
  window.addEventListener('resize', onResize);
  document.addEventListener('visibilitychange', onVisible);
  scheme?.addEventListener('change', onScheme);
  const boxResized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => wake());
  boxResized?.observe(box);
  stopListening = () => {
    boxResized?.disconnect();
    window.removeEventListener('resize', onResize);
    document.removeEventListener('visibilitychange', onVisible);
    scheme?.removeEventListener('change', onScheme);
  };
  return () => {
    if (host !== into) return;
    stopLoop();
    stopListening?.();
    stopListening = null;
    host = null;
    boxEl = null;
    closedAt = performance.now();
  };
}

/** While open, a ripple goes out from the box. */
export function rippleBackdrop(): void {
  if (!host || !field) return;
  field.ripple(RIPPLE_TURN);
  wake();
}

/** The still lines follow the box once typing pauses this long. */
export const LINES_SETTLE_MS = 300;
let settling: ReturnType<typeof setTimeout> | null = null;

/**
 * The box in the host changed size: the still line drawing bends around it again, in that host alone,
 * once the changes pause; the WebGL field follows the box by itself. Drawing the lines again repaints
 * the whole window, which would hold up each keystroke's rows by that much.
 */
export function backdropBoxChanged(into: HTMLElement): void {
  if (!fallback) return;
  if (settling !== null) clearTimeout(settling);
  settling = setTimeout(() => {
    settling = null;
    if (into.isConnected) drawFieldLines(into);
  }, LINES_SETTLE_MS);
}

/** Whether the backdrop is the still line drawing (known once it was first used). */
export const backdropIsFallback = (): boolean => fallback;

/** What the backdrop did, for outside tools (tests, measurements): `window.__vlBackdrop`. */
export interface BackdropStats {
  /** Filings laid out for the window. */
  filings: number;
  webgl: boolean;
  openings: number;
  /** Openings that started settled (a reopening within 150 ms). */
  settledOpenings: number;
  /** Frames drawn. */
  frames: number;
  /** Whether the frame loop runs (it stops once the field is at rest). */
  running: boolean;
  /** Times the still lines were drawn. */
  lineDrawings: number;
}

const stats: BackdropStats = {
  filings: 0, webgl: false, openings: 0, settledOpenings: 0, frames: 0,
  get running() { return frame !== 0; },
  get lineDrawings() { return lineDrawings(); },
};
if (typeof window !== 'undefined') (window as unknown as { __vlBackdrop: BackdropStats }).__vlBackdrop = stats;

function count(settled: boolean | null): void {
  stats.filings = field?.filings.n ?? 0;
  stats.webgl = !fallback && gl !== null;
  if (settled === null) return;
  stats.openings++;
  if (settled) stats.settledOpenings++;
}
