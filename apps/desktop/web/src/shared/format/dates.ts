// Short date labels, as rows and messages show them.

const timeFmt = new Intl.DateTimeFormat('en-US', { hour: 'numeric', minute: '2-digit' });
const weekdayFmt = new Intl.DateTimeFormat('en-GB', { weekday: 'short' });
const dayMonthFmt = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' });
const dayMonthYearFmt = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });

const SIX_DAYS_MS = 518_400_000;

function sameDay(a: Date, b: Date) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function shortTime(t: number, now: number = Date.now()): string {
  const d = new Date(t);
  const n = new Date(now);
  if (sameDay(d, n)) return timeFmt.format(d);
  if (t <= now && now - t < SIX_DAYS_MS) return weekdayFmt.format(d);
  return (d.getFullYear() === n.getFullYear() ? dayMonthFmt : dayMonthYearFmt).format(d);
}
