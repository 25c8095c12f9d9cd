import { describe, expect, it } from 'vitest';
import { shortTime } from './dates';

const NOW = new Date(2026, 11, 17, 15, 30).getTime(); // a Thursday
const H = 3_600_000;
const D = 24 * H;

describe('shortTime', () => {
  it.each([
    [new Date(2026, 11, 17, 9, 5).getTime(), '9:05 AM'],
    [NOW - 5 * D - 23 * H, 'Fri'],
    [NOW - 6 * D, '11 Dec'],
    [new Date(2025, 0, 3, 12).getTime(), '3 Jan 2025'],
    [new Date(2026, 11, 16, 23, 59).getTime(), 'Wed'],
  ])('%d gives %s', (t, want) => expect(shortTime(t, NOW)).toBe(want));
});
