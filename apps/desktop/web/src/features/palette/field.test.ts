import { describe, expect, it } from 'vitest';
import { Field, MAX_STEP_S, TIME_SCALE, layout, lehmer } from './field';
import { fieldLines } from './fieldLines';

describe('filings', () => {
  it('a 1200 × 800 window lays out 38 rows of 57 filings at 21 px, the same every time', () => {
    const f = layout(1200, 800);
    expect(f.n).toBe(2166);
    expect(f.n).toBe(38 * 57);
    expect(Array.from(layout(1200, 800).x)).toEqual(Array.from(f.x));
    // Jittered around their grid points by at most 0.4 of the spacing.
    expect(Math.abs(f.x[0] - 10.5)).toBeLessThanOrEqual(8.4);
    const big = layout(3000, 2000);
    const s = Math.sqrt((3000 * 2000) / 4500);
    expect(big.n).toBe(Math.ceil((3000 - s / 2) / s) * Math.ceil((2000 - s / 2) / s));
  });

  it('the Lehmer generator gives the minimal standard sequence', () => {
    const r = lehmer(1);
    expect([r(), r()].map((v) => Math.round(v * 2147483647))).toEqual([16807, 282475249]);
  });

  const box = { cx: 600, cy: 300, a: 264, h: 180 };
  const FRAME = (1 / 60) * 1.6;

  it('a settled opening starts in line and at rest; an animated one swings in, nearest first', () => {
    const settled = new Field(layout(1200, 800));
    settled.reset(box, true);
    const f = settled.filings;
    expect(Array.from(f.angle)).toEqual(Array.from(f.target));
    expect(Array.from(f.opacity)).toEqual(Array.from(f.targetOpacity));
    settled.step(FRAME);
    expect(settled.moving).toBe(false);
    // Inside or next to the box, a filing is not shown.
    expect(f.targetOpacity.some((o, i) => f.dist[i] <= 4 && o === 0)).toBe(true);

    const fresh = new Field(layout(1200, 800));
    fresh.reset(box, false);
    const g = fresh.filings;
    expect(Array.from(g.opacity).every((o) => o === 0)).toBe(true);
    let near = 0;
    let far = 0;
    for (let i = 0; i < g.n; i++) if (g.dist[i] > 4 && (g.dist[near] <= 4 || g.dist[i] < g.dist[near])) near = i;
    for (let i = 0; i < g.n; i++) if (g.dist[i] > g.dist[far]) far = i;
    for (let t = 0; t < 20; t++) fresh.step(FRAME);
    expect(g.opacity[near]).toBeGreaterThan(0);
    expect(g.opacity[far]).toBe(0);
    expect(fresh.moving).toBe(true);
    for (let t = 0; t < 600; t++) fresh.step(FRAME);
    const off = Array.from(g.angle).map((a, i) => Math.abs(Math.sin(a - g.target[i])));
    expect(Math.max(...off)).toBeLessThan(0.01);
  });

  it.each([['60 frames a second', FRAME], ['a busy machine, every step at its longest', MAX_STEP_S * TIME_SCALE]])(
    'an animated opening comes to rest in line at %s', (_, dt) => {
      const field = new Field(layout(1200, 800));
      field.reset(box, false);
      const g = field.filings;
      let steps = 0;
      while (field.moving && steps < 2000) { field.step(dt); steps++; }
      expect(field.moving).toBe(false);
      const off = Array.from(g.angle).map((a, i) => Math.abs(Math.sin(a - g.target[i])));
      expect(Math.max(...off)).toBeLessThan(0.01);
    });

  it('a ripple pushes filings out as it passes and then goes', () => {
    const field = new Field(layout(1200, 800));
    field.reset(box, true);
    field.ripple(0.22);
    const FRAME = (1 / 60) * 1.6;
    for (let t = 0; t < 5; t++) field.step(FRAME);
    expect(Math.max(...field.filings.offset)).toBeGreaterThan(0);
    expect(field.moving).toBe(true);
    for (let t = 0; t < 600; t++) field.step(FRAME);
    expect(field.moving).toBe(false);
  });
});

describe('the line drawing without WebGL', () => {
  it('straight lines far from the box; lines near it bend away, above up and below down', () => {
    const lines = fieldLines(800, 600, [{ cx: 400, cy: 400, a: 50, b: 20 + 26 }]);
    expect(lines).toHaveLength(Math.ceil((600 - 7) / 14));
    expect(lines[0]).toBe(7);
    const ys = (line: number | number[]) => line as number[];
    const above = lines[28]; // y 399: 1 px above the centre
    const mid = ys(above)[40]; // x = 400
    expect(mid).toBeLessThan(400 - 46 + 0.5);
    expect(Math.abs(ys(above)[0] - 399)).toBeLessThan(0.1); // far to the side: barely moved
    const below = lines[29]; // y 413
    expect(ys(below)[40]).toBeGreaterThan(400 + 46);
  });
});
