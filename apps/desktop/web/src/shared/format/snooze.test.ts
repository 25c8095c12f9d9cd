import { describe, expect, it } from 'vitest';
import { presetLabel, snoozePresets } from './snooze';

const local = (y: number, m: number, d: number, h = 8, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const shown = (now: number) => snoozePresets(now).map((p) => `${p.title} ${presetLabel(p.time)}`);

describe('snooze presets', () => {
  it.each([
    // A Wednesday evening: later today is past midnight, still before tomorrow 8:00.
    [local(2025, 1, 15, 21, 30), ['Later today Thu 16 Jan, 0:30', 'Tomorrow Thu 16 Jan, 8:00', 'This weekend Sat 18 Jan, 8:00',
      'Next week Mon 20 Jan, 8:00', 'In a month Sat 15 Feb, 8:00']],
    // A Friday: tomorrow and the weekend are the same time, both listed in the table's order.
    [local(2025, 1, 31, 9, 5), ['Later today Fri 31 Jan, 12:05', 'Tomorrow Sat 1 Feb, 8:00', 'This weekend Sat 1 Feb, 8:00',
      'Next week Mon 3 Feb, 8:00', 'In a month Mon 3 Mar, 8:00']],
    // A Saturday and a Monday look a whole week ahead for their own day.
    [local(2025, 3, 1, 10), ['Later today Sat 1 Mar, 13:00', 'Tomorrow Sun 2 Mar, 8:00', 'Next week Mon 3 Mar, 8:00',
      'This weekend Sat 8 Mar, 8:00', 'In a month Tue 1 Apr, 8:00']],
    [local(2025, 3, 3, 7), ['Later today Mon 3 Mar, 10:00', 'Tomorrow Tue 4 Mar, 8:00', 'This weekend Sat 8 Mar, 8:00',
      'Next week Mon 10 Mar, 8:00', 'In a month Thu 3 Apr, 8:00']],
  ])('from %d, sorted by time', (now, want) => {
    expect(shown(now)).toEqual(want);
  });
});
