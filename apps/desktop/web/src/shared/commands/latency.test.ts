import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { captureLatency, latencySamples, setLatencySink } from './latency';

describe('captureLatency', () => {
  let frames: (() => void)[];
  let now: number;
  let batches: [string, number][][];
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    now = 1000;
    batches = [];
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => { frames.push(f); return frames.length; });
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    setLatencySink(async s => { batches.push(s); });
  });
  afterEach(() => { vi.useRealTimers(); vi.unstubAllGlobals(); vi.restoreAllMocks(); });
  const paint = () => { const f = frames.splice(0); f.forEach(x => x()); };

  it('measures to the second frame and sends one batch per 2 s', () => {
    const before = latencySamples.length;
    for (let i = 0; i < 10; i++) captureLatency(`c${i}`, 990.04);
    paint();
    expect(latencySamples.length).toBe(before);   // one frame is not enough
    now = 1012.36;
    paint();
    expect(latencySamples.slice(before)[0]).toEqual({ interaction: 'c0', ms: 22.3 });
    vi.advanceTimersByTime(1999);
    expect(batches).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(batches).toHaveLength(1);
    expect(batches[0].map(([id]) => id)).toEqual(Array.from({ length: 10 }, (_, i) => `c${i}`));
    vi.advanceTimersByTime(2500);
    captureLatency('late', now);
    paint(); paint();
    vi.advanceTimersByTime(2000);
    expect(batches).toHaveLength(2);
    expect(batches[1]).toEqual([['late', 0]]);
  });
});
