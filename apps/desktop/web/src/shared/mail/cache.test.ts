import { describe, expect, it } from 'vitest';
import { ThreadDetailCache } from './cache';
import type { ThreadDetail } from '../ipc/types';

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
