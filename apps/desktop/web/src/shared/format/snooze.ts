// The times offered for a snooze or a later send, in local time.

export interface SnoozePreset {
  title: string;
  time: number;
}

const at8 = (y: number, m: number, d: number) => new Date(y, m, d, 8, 0, 0, 0).getTime();

/** The five presets from `now`, earliest first (on a Friday, Tomorrow and This weekend are the same time). */
export function snoozePresets(now: number = Date.now()): SnoozePreset[] {
  const t = new Date(now);
  const y = t.getFullYear();
  const m = t.getMonth();
  const d = t.getDate();
  const wd = t.getDay();
  // Days until the next such weekday: a week when it is today.
  const until = (day: number) => (day - wd + 7) % 7 || 7;
  const presets = [
    { title: 'Later today', time: now + 3 * 3_600_000 },
    { title: 'Tomorrow', time: at8(y, m, d + 1) },
    { title: 'This weekend', time: at8(y, m, d + until(6)) },
    { title: 'Next week', time: at8(y, m, d + until(1)) },
    // Days past the end of next month carry into the month after, as Date does.
    { title: 'In a month', time: at8(y, m + 1, d) },
  ];
  return presets.sort((a, b) => a.time - b.time);
}

const DAY = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });

/** A preset's short label: "Sat 14 Jun, 8:00". */
export function presetLabel(time: number): string {
  const t = new Date(time);
  return `${DAY.format(t)}, ${t.getHours()}:${String(t.getMinutes()).padStart(2, '0')}`;
}
