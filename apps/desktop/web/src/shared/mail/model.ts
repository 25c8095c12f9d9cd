// The paged model of one view's thread rows.

import type { Cursor, Page, ThreadCount, ThreadRow, View } from '../ipc/types';
import { errorText } from '../format/errors';

export type { Cursor, Page, ThreadCount, ThreadRow, View };

export type PageLoader = (view: View, cursor: Cursor | null, limit: number) => Promise<Page>;
export type CountLoader = (view: View) => Promise<ThreadCount>;

export type RemovedEntry = [position: number, row: ThreadRow];

export class ThreadListModel {
  rows: ThreadRow[] = [];
  total = 0;
  done = false;
  error: string | null = null;
  cursor: Cursor | null = null;
  want = 0;
  gen = 0;
  loading = false;
  hidden = new Set<number>();
  listeners = new Set<() => void>();
  // A page read from the old cursor must not land after a refresh has replaced the rows,
  // so no load starts while a refresh of the current generation is running.
  private refreshing = false;
  // Changes sent to the core and not yet answered, and how many have been answered. A list read
  // while one is in flight may predate it and would undo on screen what the page already shows
  // (an undone archive's rows would leave again for a moment, taking the focus with them).
  private changing = 0;
  private answered = 0;
  private staleRefresh = false;

  constructor(
    public view: View | null,
    public fetchPage: PageLoader,
    public fetchCount: CountLoader,
  ) {}

  static fixed(rows: ThreadRow[]): ThreadListModel {
    const m = new ThreadListModel(null, async () => ({ items: [], nextCursor: null }),
      async () => ({ total: 0, unread: 0 }));
    m.rows = [...rows];
    m.done = true;
    return m;
  }

  count(): number {
    return this.done ? this.rows.length : Math.max(this.total, this.rows.length);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => { this.listeners.delete(fn); };
  }

  notify(): void {
    for (const fn of [...this.listeners]) fn();
  }

  indexOf(id: number): number {
    return this.rows.findIndex(r => r.id === id);
  }

  start(): void {
    if (!this.view) return;
    this.fetchCount(this.view).then(c => {
      this.total = c.total;
      this.notify();
    }, () => {});
    this.ensure(60);
  }

  ensure(n: number): void {
    this.want = Math.max(this.want, n + 50);
    if (!this.loading && !this.refreshing && !this.done && this.view) void this.loadLoop(this.gen);
  }

  private async loadLoop(gen: number): Promise<void> {
    this.loading = true;
    try {
      while (!this.done && this.rows.length < this.want && gen === this.gen && this.view) {
        const size = this.want - this.rows.length > 200 ? 500 : 100;
        const page = await this.fetchPage(this.view, this.cursor, size);
        if (gen !== this.gen) return;
        for (const r of page.items) if (!this.hidden.has(r.id)) this.rows.push(r);
        this.cursor = page.nextCursor;
        if (!page.nextCursor) this.done = true;
        this.error = null;
        this.notify();
      }
    } catch (e) {
      if (gen === this.gen) {
        this.error = errorText(e);
        this.notify();
      }
    } finally {
      if (gen === this.gen) this.loading = false;
    }
  }

  async refresh(): Promise<void> {
    const view = this.view;
    if (!view) return;
    const gen = ++this.gen;
    const answeredAtStart = this.answered;
    this.refreshing = true;
    const target = Math.max(100, Math.min(this.rows.length, this.want));
    const count = this.fetchCount(view).then(c => c, () => null);
    const rows: ThreadRow[] = [];
    let cursor: Cursor | null = null;
    let done = false;
    try {
      while (rows.length < target) {
        const page: Page = await this.fetchPage(view, cursor, Math.min(500, target - rows.length));
        if (gen !== this.gen) return;
        for (const r of page.items) if (!this.hidden.has(r.id)) rows.push(r);
        cursor = page.nextCursor;
        if (!cursor) { done = true; break; }
      }
    } catch (e) {
      if (gen === this.gen) {
        this.refreshing = false;
        this.error = errorText(e);
        this.loading = false;
        this.notify();
      }
      return;
    }
    const c = await count;
    if (gen !== this.gen) return;
    this.refreshing = false;
    if (this.changing > 0) {
      this.staleRefresh = true;
      return;
    }
    if (this.answered !== answeredAtStart) {
      void this.refresh();
      return;
    }
    if (c) this.total = c.total;
    this.rows = rows;
    this.cursor = cursor;
    this.done = done;
    this.error = null;
    this.loading = false;
    this.notify();
    if (this.rows.length < this.want) this.ensure(0);
  }

  /** Runs a change of these rows in the core; refreshes hold their answer until it has answered. */
  async whileChanging<T>(call: () => Promise<T>): Promise<T> {
    this.changing += 1;
    try {
      return await call();
    } finally {
      this.changing -= 1;
      this.answered += 1;
      if (this.changing === 0 && this.staleRefresh) {
        this.staleRefresh = false;
        void this.refresh();
      }
    }
  }

  remove(ids: Iterable<number>): RemovedEntry[] {
    const set = new Set(ids);
    const out: RemovedEntry[] = [];
    this.rows.forEach((r, i) => { if (set.has(r.id)) out.push([i, r]); });
    if (out.length === 0) return out;
    for (const id of set) this.hidden.add(id);
    this.rows = this.rows.filter(r => !set.has(r.id));
    this.total = Math.max(0, this.total - out.length);
    this.notify();
    return out;
  }

  restore(entries: RemovedEntry[]): void {
    if (entries.length === 0) return;
    const sorted = [...entries].sort((a, b) => a[0] - b[0]);
    for (const [pos, row] of sorted) {
      this.hidden.delete(row.id);
      if (this.indexOf(row.id) >= 0) continue;
      this.rows.splice(Math.min(pos, this.rows.length), 0, row);
      this.total += 1;
    }
    this.notify();
  }

  patch(ids: Iterable<number>, fields: Partial<ThreadRow>): void {
    const set = new Set(ids);
    let hit = false;
    this.rows = this.rows.map(r => {
      if (!set.has(r.id)) return r;
      hit = true;
      return { ...r, ...fields };
    });
    if (hit) this.notify();
  }
}

export function listCacheKey(view: View, accountId: number | null): string {
  return `${JSON.stringify(view)}@${accountId === null ? 'all' : accountId}`;
}
