// The five times offered for snoozing and for sending later, and their short labels.

export interface SnoozePreset {
  title: string;
  /** Milliseconds since the Unix epoch. */
  time: number;
}

const LATER_MS = 10_800_000;

/** 08:00 local time, `days` after the day of `d` (the date carries over month and year ends). */
function eightAm(d: Date, days: number, months = 0): number {
  return new Date(d.getFullYear(), d.getMonth() + months, d.getDate() + days, 8).getTime();
}

/** Days from weekday `today` to the next `weekday` (Sunday 0): 1 to 7, never 0. */
const daysTo = (weekday: number, today: number) => (weekday - today + 7) % 7 || 7;

/** The presets from `now`, earliest first; equal times keep this order. */
export function snoozePresets(now: number = Date.now()): SnoozePreset[] {
  const d = new Date(now);
  const wd = d.getDay();
  const presets = [
    { title: 'Later today', time: now + LATER_MS },
    { title: 'Tomorrow', time: eightAm(d, 1) },
    { title: 'This weekend', time: eightAm(d, daysTo(6, wd)) },
    { title: 'Next week', time: eightAm(d, daysTo(1, wd)) },
    // 31 January plus a month is 31 February, carried into March.
    { title: 'In a month', time: eightAm(d, 0, 1) },
  ];
  return presets.sort((a, b) => a.time - b.time);
}

const dayFmt = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });

/** "Sat 7 Mar, 8:00": the day, then the local time on a 24-hour clock. */
export function presetLabel(time: number): string {
  const d = new Date(time);
  return `${dayFmt.format(d)}, ${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
}
