import { describe, expect, it } from 'vitest';
import { MAX_SCROLL_PX, scrollForFocus, scrollScale, visibleWindow } from './ThreadList';

describe('visible window', () => {
  it('renders the items in sight and 8 beyond each edge', () => {
    expect(visibleWindow(0, 800, 100000)).toEqual([0, 29]);
    expect(visibleWindow(400_000, 800, 100000)).toEqual([9992, 10029]);
    expect(visibleWindow(0, 800, 5)).toEqual([0, 5]);
    expect(visibleWindow(-50, 800, 0)).toEqual([0, 0]);
  });

  it('keeps the focused row, and the header of its group, in sight', () => {
    expect(scrollForFocus(30, false, 0, 800)).toBe(31 * 40 - 800);
    expect(scrollForFocus(5, false, 400, 800)).toBe(200);
    expect(scrollForFocus(12, false, 0, 800)).toBe(0);
    expect(scrollForFocus(12, true, 440, 800)).toBe(440);
    expect(scrollForFocus(12, true, 480, 800)).toBe(440);
  });

  it('compresses the scroll range past what browsers lay out, and still reaches the last row', () => {
    expect(scrollScale(1000, 800)).toEqual({ shown: 40008, k: 1 });
    const items = 1_000_120, h = 800;
    const { shown, k } = scrollScale(items, h);
    expect(shown).toBe(MAX_SCROLL_PX);
    const bottom = (shown - h) * k;
    expect(visibleWindow(bottom, h, items)[1]).toBe(items);
    // Focusing the last row asks for an element offset inside the shown range.
    const want = scrollForFocus(items - 1, false, 0, h) / k;
    expect(want).toBeLessThanOrEqual(shown - h + 1e-6);
    expect(want * k + h).toBeGreaterThanOrEqual((items - 1) * 40 + 40 - 1e-6);
  });
});
