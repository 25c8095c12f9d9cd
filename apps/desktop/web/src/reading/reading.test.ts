import { describe, expect, it } from 'vitest';
import { ThreadDetailCache } from './cache';
import { buildReadingStyle, normaliseReading, stepReadingSize } from './settings';
import type { ThreadDetail } from '../ipc/types';

describe('reading settings', () => {
  it.each([
    ['onest', 16, 'onest', 16], ['Onest', 19, 'onest', 16], ['serif', 20, 'serif', 20],
    [7, '17', 'onest', 16], [null, 15, 'onest', 15], ['hyperlegible', 18, 'hyperlegible', 18],
  ])('%o / %o read as %s %d', (font, size, f, s) =>
    expect(normaliseReading(font, size)).toEqual({ font: f, size: s }));

  it.each([
    [16, 1, 17], [18, 1, 20], [20, 1, 20], [20, -1, 18], [15, -1, 15], [19, 1, 17], [18, 0, 16],
  ])('size %d stepped by %d gives %d', (size, step, want) => expect(stepReadingSize(size, step)).toBe(want));

  it('embeds the font files of a font that has them, and none otherwise', async () => {
    const load = async (url: string) => `data:font/woff2;base64,${url.length}`;
    const hyper = await buildReadingStyle({ font: 'hyperlegible', size: 18 }, load);
    expect(hyper.match(/@font-face/g)).toHaveLength(2);
    expect(hyper).toContain('font-weight:700;src:url("data:font/woff2');
    expect(hyper).toContain('.vl-plain{font-weight:400;font-size:18px;line-height:1.5;font-family:"VL Read", -apple-system');
    for (const font of ['system', 'serif'] as const) {
      const css = await buildReadingStyle({ font, size: 15 }, () => Promise.reject(new Error('no fetch')));
      expect(css).not.toContain('@font-face');
      expect(css).toMatch(/font-size:15px.*\.vl-plain \.vl-col\{max-width:65ch\}$/);
    }
    await expect(buildReadingStyle({ font: 'onest', size: 16 }, () => Promise.reject(new Error('csp'))))
      .rejects.toThrow('csp');
  });
});

describe('ThreadDetailCache', () => {
  const detail = (id: number) => ({ thread: { id } }) as unknown as ThreadDetail;

  it('keeps the 24 most recently loaded', async () => {
    const fetched: number[] = [];
    const c = new ThreadDetailCache(async id => { fetched.push(id); return detail(id); });
    for (let id = 1; id <= 24; id++) c.load(id);
    c.load(1);   // touched just before the 25th
    c.load(25);
    expect(c.peek(1)).toBeDefined();
    expect(c.peek(2)).toBeUndefined();
    expect(c.map.size).toBe(24);
    expect(fetched.filter(x => x === 1)).toHaveLength(1);
    c.invalidate([]);
    expect(c.map.size).toBe(0);
  });

  it('keeps a failure until the next load, which fetches again', async () => {
    let fail = true;
    let settled = 0;
    const c = new ThreadDetailCache(async id => { if (fail) throw new Error('gone'); return detail(id); }, () => settled++);
    await expect(c.load(7)).rejects.toThrow('gone');
    expect(c.peek(7)?.error).toBe('gone');
    fail = false;
    await c.load(7);
    expect(c.peek(7)?.value).toBeDefined();
    expect(settled).toBe(2);
    c.invalidate([7]);
    expect(c.peek(7)).toBeUndefined();
  });
});
