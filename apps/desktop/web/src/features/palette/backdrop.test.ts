// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackdropStats } from './backdrop';

const DEBUG_RENDERER = 0x9246;
let rendererName: string | null;
let frames: Map<number, FrameRequestCallback>;
let nextFrame: number;
let now: number;

/** A WebGL context that accepts every call and names the renderer under test. */
function fakeGl(): unknown {
  const answers: Record<string, unknown> = {
    getExtension: (name: string) => (name === 'WEBGL_debug_renderer_info' ? { UNMASKED_RENDERER_WEBGL: DEBUG_RENDERER } : null),
    getParameter: (p: number) => (p === DEBUG_RENDERER ? rendererName : 'WebKit WebGL'),
    getProgramParameter: () => true,
    isContextLost: () => false,
  };
  return new Proxy({}, {
    get: (_t, key) => (typeof key === 'string' && key in answers ? answers[key]
      : typeof key === 'string' && /^[A-Z0-9_]+$/.test(key) ? 1 : () => ({})),
  });
}

beforeEach(() => {
  vi.resetModules();
  frames = new Map();
  nextFrame = 1;
  now = 0;
  vi.stubGlobal('WebGLRenderingContext', function WebGLRenderingContext() {});
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => { frames.set(nextFrame, cb); return nextFrame++; });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => { frames.delete(id); });
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(((kind: string) => (kind === 'webgl2' ? fakeGl() : null)) as never);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  document.body.replaceChildren();
});

/** Runs the frames asked for, one at a time, up to a limit; answers how many ran. */
function runFrames(limit: number): number {
  let ran = 0;
  while (frames.size > 0 && ran < limit) {
    const [id, cb] = frames.entries().next().value!;
    frames.delete(id);
    now += 16.7;
    cb(now);
    ran++;
  }
  return ran;
}

async function openPalette() {
  const backdrop = await import('./backdrop');
  const host = document.createElement('div');
  const box = document.createElement('div');
  box.dataset.field = '26';
  host.append(box);
  document.body.append(host);
  const close = backdrop.openBackdrop(host, box);
  const stats = (window as unknown as { __vlBackdrop: BackdropStats }).__vlBackdrop;
  return { backdrop, host, close, stats };
}

describe('palette backdrop', () => {
  it('counts a software renderer, or none, as no WebGL', async () => {
    const { softwareRenderer } = await import('./backdrop');
    const cases: [unknown, boolean][] = [
      ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
      ['Mesa/X.org softpipe', true],
      ['Software Rasterizer', true],
      ['Mesa DRI swrast', true],
      ['', true],
      [null, true],
      ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
      ['AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)', false],
      ['NVIDIA GeForce GTX 1060/PCIe/SSE2', false],
    ];
    for (const [name, soft] of cases) expect(softwareRenderer(name), String(name)).toBe(soft);
  });

  it('on a software renderer draws the still lines in the opened host alone, with no frame loop; they follow the box once its changes pause', async () => {
    rendererName = 'llvmpipe (LLVM 15.0.6, 256 bits)';
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const resized = vi.fn();
    window.addEventListener('resize', resized);
    const other = document.createElement('div');
    other.className = 'field';
    document.body.append(other);
    const { backdrop, host, stats } = await openPalette();
    const { lineDrawings } = await import('./fieldLines');
    const box = host.querySelector<HTMLElement>('[data-field]')!;
    expect(stats.webgl).toBe(false);
    expect(backdrop.backdropIsFallback()).toBe(true);
    expect(host.classList.contains('field')).toBe(true);
    expect(host.querySelector('canvas.field-gl')).toBeNull();
    expect(host.querySelector('canvas.field-lines')).not.toBeNull();
    expect(other.querySelector('canvas')).toBeNull();
    expect(lineDrawings()).toBe(1);

    // The same box draws nothing again; a taller one is drawn once the keys pause, not at each.
    backdrop.backdropBoxChanged(host);
    vi.advanceTimersByTime(backdrop.LINES_SETTLE_MS);
    expect(lineDrawings()).toBe(1);
    vi.spyOn(box, 'getBoundingClientRect').mockReturnValue(new DOMRect(100, 120, 528, 300));
    for (let key = 0; key < 3; key++) {
      backdrop.backdropBoxChanged(host);
      vi.advanceTimersByTime(backdrop.LINES_SETTLE_MS - 1);
      expect(lineDrawings()).toBe(1);
    }
    vi.advanceTimersByTime(1);
    expect(lineDrawings()).toBe(2);

    backdrop.rippleBackdrop();
    expect(frames.size).toBe(0);
    expect(resized).not.toHaveBeenCalled();
    window.removeEventListener('resize', resized);
    vi.useRealTimers();
  });

  it('on a hardware renderer stops asking for frames once at rest, and a ripple wakes it until rest again', async () => {
    rendererName = 'Mesa Intel(R) UHD Graphics 620 (KBL GT2)';
    const { backdrop, host, close, stats } = await openPalette();
    expect(stats.webgl).toBe(true);
    expect(host.querySelector('canvas.field-gl')).not.toBeNull();
    expect(runFrames(5000)).toBeLessThan(5000);
    expect(stats.running).toBe(false);
    const rested = stats.frames;
    backdrop.backdropBoxChanged(host);
    expect(frames.size).toBe(0);
    backdrop.rippleBackdrop();
    expect(stats.running).toBe(true);
    expect(runFrames(5000)).toBeLessThan(5000);
    expect(stats.frames).toBeGreaterThan(rested);
    expect(stats.running).toBe(false);
    close();
    backdrop.rippleBackdrop();
    expect(frames.size).toBe(0);
  });
});

describe('palette backdrop in the desktop shell', () => {
  it('goes by the renderer the shell names, not the one WebGL makes up, and makes no context for a software one', async () => {
    rendererName = 'Apple GPU';
    const bridge = { call: vi.fn(), listen: vi.fn(), openUrl: vi.fn(), startDrag: vi.fn() };
    const made = vi.mocked(HTMLCanvasElement.prototype.getContext);
    for (const [shellRenderer, webgl] of [['llvmpipe (LLVM 15.0.6, 256 bits)', false], ['', false], ['Mesa Intel(R) UHD Graphics 620', true]] as const) {
      vi.resetModules();
      made.mockClear();
      vi.stubGlobal('__VL_SHELL__', { ...bridge, glRenderer: shellRenderer });
      const { stats } = await openPalette();
      expect(stats.webgl, shellRenderer).toBe(webgl);
      expect(made.mock.calls.some(([kind]) => String(kind).startsWith('webgl')), shellRenderer).toBe(webgl);
      document.body.replaceChildren();
    }
  });
});
