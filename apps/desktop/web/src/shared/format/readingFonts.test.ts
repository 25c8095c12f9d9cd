import { describe, expect, it } from 'vitest';
import { normaliseReading, stepReadingSize } from './readingFonts';

describe('reading settings', () => {
  it.each([
    ['onest', 16, 'onest', 16], ['Onest', 19, 'onest', 16], ['serif', 20, 'serif', 20],
    [7, '17', 'onest', 16], [null, 15, 'onest', 15], ['hyperlegible', 18, 'hyperlegible', 18],
  ])('%o / %o read as %s %d', (font, size, f, s) =>
    expect(normaliseReading(font, size)).toEqual({ font: f, size: s }));

  it.each([
    [16, 1, 17], [18, 1, 20], [20, 1, 20], [20, -1, 18], [15, -1, 15], [19, 1, 17], [18, 0, 16],
  ])('size %d stepped by %d gives %d', (size, step, want) => expect(stepReadingSize(size, step)).toBe(want));
});
