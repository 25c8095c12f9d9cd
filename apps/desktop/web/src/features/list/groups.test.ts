import { describe, expect, it } from 'vitest';
import { ItemLayout, accountHints, dateGroups, msToDayChange } from './groups';

const NOW = new Date(2026, 11, 17, 15, 30).getTime(); // a Thursday
const H = 3_600_000;
const D = 24 * H;

describe('dateGroups', () => {
  // Rows with dates in the given rungs, `n` each.
  const at: Record<string, number> = {
    today: NOW - H, yesterday: new Date(2026, 11, 16, 10).getTime(), d7: NOW - 3 * D,
    d30: NOW - 15 * D, m12: NOW - 100 * D, older: new Date(2025, 11, 17, 0, 0).getTime() - 1,
  };
  const rows = (...spec: [string, number][]) => spec.flatMap(([k, n]) => Array.from({ length: n }, () => ({ lastDate: at[k] })));
  const labels = (g: { start: number; label: string }[]) => g.map(x => `${x.label}@${x.start}`);

  it('merges short middle runs as described', () => {
    const a = rows(['d7', 2], ['d30', 5], ['m12', 40]);
    expect(labels(dateGroups(a, 47, NOW))).toEqual(['Last 30 days@0', 'Last 12 months@7']);
    const b = rows(['d7', 5], ['d30', 4], ['m12', 1]);
    expect(labels(dateGroups(b, 10, NOW))).toEqual(['Last 12 months@0']);
    expect(labels(dateGroups(b, 500, NOW))).toEqual(['Last 30 days@0', 'Last 12 months@9']);
    const c = rows(['d7', 3], ['d30', 20]);
    expect(labels(dateGroups(c, 500, NOW))).toEqual(['Last 30 days@0']);
  });

  it('keeps Today, Yesterday and Older alone, puts the future in Today and stops at a row without a date', () => {
    const r = [{ lastDate: NOW + D }, ...rows(['today', 1], ['yesterday', 1], ['older', 2]), { lastDate: null }, ...rows(['today', 1])];
    expect(labels(dateGroups(r, 6, NOW))).toEqual(['Today@0', 'Yesterday@2', 'Older@3']);
  });

  it('takes the same day one year earlier as the 12-month edge, Feb 29 becoming Mar 1', () => {
    const leap = new Date(2028, 1, 29, 12).getTime();
    const edge = new Date(2027, 2, 1).getTime();
    expect(labels(dateGroups([{ lastDate: edge }], 1, leap))).toEqual(['Last 12 months@0']);
    expect(labels(dateGroups([{ lastDate: edge - 1 }], 1, leap))).toEqual(['Older@0']);
  });

  it('recomputes after midnight, one second past it', () => {
    const late = new Date(2026, 11, 17, 23, 59, 59).getTime();
    expect(msToDayChange(late)).toBe(2000);
  });
});

describe('ItemLayout', () => {
  it('places headers before the first row of each group', () => {
    const l = new ItemLayout([0, 3]);
    expect(l.items(5)).toBe(7);
    expect([0, 1, 2, 3, 4, 5, 6].map(i => l.at(i))).toEqual([
      { header: 0 }, { row: 0 }, { row: 1 }, { row: 2 }, { header: 1 }, { row: 3 }, { row: 4 }]);
    expect([0, 2, 3, 4].map(r => l.itemOfRow(r))).toEqual([1, 3, 5, 6]);
  });
});

describe('accountHints', () => {
  it.each([
    [['a@x.test'], []],
    [['me@x.test', 'me@y.test'], ['x.test', 'y.test']],
    [['ann@x.test', 'bob@x.test'], ['ann', 'bob']],
    [['ann@x.test', 'ann@y.test', 'bob@x.test'], ['ann@x.test', 'ann@y.test', 'bob@x.test']],
  ])('%o gives %o', (emails, want) => {
    const h = accountHints(emails.map((email, i) => ({ id: i + 1, email })));
    expect([...h.values()]).toEqual(want);
  });
});
