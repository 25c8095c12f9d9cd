// The date groups of a list, the item positions of rows and group headers, and account hints.

export const RUNGS = ['Today', 'Yesterday', 'Last 7 days', 'Last 30 days', 'Last 12 months', 'Older'] as const;
export type Rung = (typeof RUNGS)[number];

/** The local midnights that open each rung but "Older", newest first. */
export function rungBounds(now: number): number[] {
  const n = new Date(now);
  const y = n.getFullYear(), m = n.getMonth(), d = n.getDate();
  return [
    new Date(y, m, d).getTime(),
    new Date(y, m, d - 1).getTime(),
    new Date(y, m, d - 6).getTime(),
    new Date(y, m, d - 29).getTime(),
    new Date(y - 1, m, d).getTime(),
  ];
}

export function rungOf(t: number, bounds: number[]): Rung {
  for (let i = 0; i < bounds.length; i++) if (t >= bounds[i]) return RUNGS[i];
  return 'Older';
}

export interface Group { start: number; label: Rung }

const MERGING = new Set<Rung>(['Last 7 days', 'Last 30 days', 'Last 12 months']);

/** Date groups over the loaded rows; `count` is the whole list's length. */
export function dateGroups(rows: ReadonlyArray<{ lastDate?: number | null }>, count: number,
  now: number = Date.now()): Group[] {
  const bounds = rungBounds(now);
  const runs: { rung: Rung; first: number; len: number; complete: boolean }[] = [];
  let walked = 0;
  for (const r of rows) {
    if (r.lastDate === null || r.lastDate === undefined) break;
    const rung = rungOf(r.lastDate, bounds);
    const last = runs[runs.length - 1];
    if (last && last.rung === rung) last.len++;
    else runs.push({ rung, first: walked, len: 1, complete: true });
    walked++;
  }
  if (runs.length) runs[runs.length - 1].complete = walked >= count;
  const groups: Group[] = [];
  for (let i = 0; i < runs.length;) {
    const g = { start: runs[i].first, label: runs[i].rung };
    let size = runs[i].len;
    let j = i + 1;
    if (MERGING.has(runs[i].rung)) {
      while (j < runs.length && MERGING.has(runs[j].rung) &&
        (size <= 3 || (size + runs[j].len <= 10 && runs[j].complete))) {
        size += runs[j].len;
        g.label = runs[j].rung;
        j++;
      }
    }
    groups.push(g);
    i = j;
  }
  return groups;
}

export type Item = { header: number } | { row: number };

/** Item positions of rows and headers, from the ascending group starts. */
export class ItemLayout {
  constructor(readonly starts: number[]) {}

  items(count: number): number {
    return count + this.starts.length;
  }

  /** Number of group starts at or before `row`. */
  private startsUpTo(row: number): number {
    let lo = 0, hi = this.starts.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.starts[mid] <= row) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  itemOfRow(row: number): number {
    return row + this.startsUpTo(row);
  }

  at(item: number): Item {
    let lo = 0, hi = this.starts.length;
    while (lo < hi) { // headers strictly before `item`
      const mid = (lo + hi) >> 1;
      if (this.starts[mid] + mid < item) lo = mid + 1; else hi = mid;
    }
    if (lo < this.starts.length && this.starts[lo] + lo === item) return { header: lo };
    return { row: item - lo };
  }
}

/** Milliseconds until one second after the next local midnight. */
export function msToDayChange(now: number = Date.now()): number {
  const n = new Date(now);
  return new Date(n.getFullYear(), n.getMonth(), n.getDate() + 1).getTime() + 1000 - now;
}

export function accountHints(accounts: ReadonlyArray<{ id: number; email: string }>): Map<number, string> {
  const hints = new Map<number, string>();
  if (accounts.length < 2) return hints;
  const parts = accounts.map(a => {
    const at = a.email.lastIndexOf('@');
    return at < 0 ? { local: a.email, domain: '' } : { local: a.email.slice(0, at), domain: a.email.slice(at + 1) };
  });
  const distinct = (xs: string[]) => new Set(xs).size === xs.length;
  const pick = distinct(parts.map(p => p.domain)) ? (i: number) => parts[i].domain
    : distinct(parts.map(p => p.local)) ? (i: number) => parts[i].local
      : (i: number) => accounts[i].email;
  accounts.forEach((a, i) => hints.set(a.id, pick(i)));
  return hints;
}
