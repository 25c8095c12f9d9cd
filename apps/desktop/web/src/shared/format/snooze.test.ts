import { describe, expect, it } from 'vitest';
import { presetLabel, snoozePresets } from './snooze';

const at = (y: number, m: number, d: number, h = 8, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const byTitle = (now: number) => Object.fromEntries(snoozePresets(now).map((p) => [p.title, p.time]));

describe('snoozePresets', () => {
  it('on a Wednesday afternoon', () => {
    const now = at(2026, 3, 4, 14, 30); // Wednesday
    expect(snoozePresets(now)).toEqual([
      { title: 'Later today', time: at(2026, 3, 4, 17, 30) },
      { title: 'Tomorrow', time: at(2026, 3, 5) },
      { title: 'This weekend', time: at(2026, 3, 7) },
      { title: 'Next week', time: at(2026, 3, 9) },
      { title: 'In a month', time: at(2026, 4, 4) },
    ]);
  });

  it.each([
    ['Saturday: this weekend is a week ahead', at(2026, 3, 7, 9), 'This weekend', at(2026, 3, 14)],
    ['Monday: next week is a week ahead', at(2026, 3, 9, 9), 'Next week', at(2026, 3, 16)],
    ['Sunday: next week is tomorrow', at(2026, 3, 8, 9), 'Next week', at(2026, 3, 9)],
    ['31 January, common year', at(2026, 1, 31, 9), 'In a month', at(2026, 3, 3)],
    ['31 January, leap year', at(2028, 1, 31, 9), 'In a month', at(2028, 3, 2)],
    ['31 December', at(2026, 12, 31, 9), 'In a month', at(2027, 1, 31)],
  ])('%s', (_, now, title, want) => {
    expect(byTitle(now)[title]).toBe(want);
  });

  it('at 23:00 later today falls on the next day and still comes first', () => {
    const list = snoozePresets(at(2026, 3, 4, 23));
    expect(list[0]).toEqual({ title: 'Later today', time: at(2026, 3, 5, 2) });
    expect(list).toHaveLength(5);
  });

  it('on a Friday tomorrow and this weekend are the same time and both listed, in table order', () => {
    const list = snoozePresets(at(2026, 3, 6, 10));
    expect(list.map((p) => p.title)).toEqual(['Later today', 'Tomorrow', 'This weekend', 'Next week', 'In a month']);
    expect(list[1].time).toBe(list[2].time);
  });
});

describe('presetLabel', () => {
  it.each([
    [at(2026, 3, 7), 'Sat 7 Mar, 8:00'],
    [at(2026, 12, 25, 17, 5), 'Fri 25 Dec, 17:05'],
  ])('%d is %s', (t, want) => expect(presetLabel(t)).toBe(want));
});
