// The paged model of one view's thread rows.

import type { Cursor, Page, ThreadCount, ThreadRow, View } from '../ipc/types';
import { errorText } from '../format/errors';

export type { Cursor, Page, ThreadCount, ThreadRow, View };

export type PageLoader = (view: View, cursor: Cursor | null, limit: number) => Promise<Page>;
export type CountLoader = (view: View) => Promise<ThreadCount>;

export type RemovedEntry = [position: number, row: ThreadRow];

/** Rows read past the last changed one, so that rows that left are replaced by the ones after them. */
const STRETCH_SLACK = 10;
const TOP_PAGE = 100;

interface Stretch { rows: ThreadRow[]; cursor: Cursor | null; done: boolean }

/**
 * The list with the rows from `at` on replaced by a stretch read from there: the stretch runs up to
 * its last row's place in the old list, and the old rows after that follow it. A stretch ending on a
 * row the list did not hold has no place to join: the old rows after it are dropped, and load again.
 */
function splice(list: Stretch, at: number, read: Stretch): Stretch {
  const head = list.rows.slice(0, at);
  if (read.done) return { rows: [...head, ...read.rows], cursor: null, done: true };
  const end = read.rows.at(-1);
  const join = end ? list.rows.findIndex((r, i) => i >= at && r.id === end.id) : at - 1;
  if (end && join < 0) return { rows: [...head, ...read.rows], cursor: read.cursor, done: false };
  const inRead = new Set(read.rows.map(r => r.id));
  const tail = list.rows.slice(join + 1).filter(r => !inRead.has(r.id));
  return { rows: [...head, ...read.rows, ...tail], cursor: list.cursor, done: list.done };
}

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
  /** The refresh held back by a change in flight: the threads it was for, or null for all. */
  private staleRefresh: { ids: number[] | null } | null = null;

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

  /** Resolves once the first page is in, the list is read to its end (empty), or reading it failed. */
  firstPage(): Promise<void> {
    const settled = () => this.rows.length > 0 || this.done || this.error !== null || !this.view;
    if (settled()) return Promise.resolve();
    return new Promise((resolve) => {
      const off = this.subscribe(() => {
        if (!settled()) return;
        off();
        resolve();
      });
    });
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

  /**
   * Reads the list again. Given the threads that changed, only the rows they touch: none for rows the
   * page has already taken out itself, the stretch from the first to the last changed row loaded, and
   * the first page when a changed thread is not loaded or left its place (new mail goes to the top).
   */
  async refresh(changed: readonly number[] | null = null): Promise<void> {
    const view = this.view;
    if (!view) return;
    const gen = ++this.gen;
    const answeredAtStart = this.answered;
    this.refreshing = true;
    const count = this.fetchCount(view).then(c => c, () => null);
    const part = changed && view.kind !== 'drafts' ? this.stretchOf(changed) : null;
    let next: { rows: ThreadRow[]; cursor: Cursor | null; done: boolean } | null;
    try {
      next = part
        ? await this.readChanged(view, gen, part)
        : await this.readFrom(view, gen, null, Math.max(100, Math.min(this.rows.length, this.want)));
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
    if (gen !== this.gen || !next) return;
    this.refreshing = false;
    if (this.changing > 0) {
      this.holdBack(changed);
      return;
    }
    if (this.answered !== answeredAtStart) {
      void this.refresh(changed);
      return;
    }
    if (c) this.total = c.total;
    this.rows = next.rows;
    this.cursor = next.cursor;
    this.done = next.done;
    this.error = null;
    this.loading = false;
    this.notify();
    if (this.rows.length < this.want) this.ensure(0);
  }

  private holdBack(changed: readonly number[] | null): void {
    const had = this.staleRefresh;
    const ids = had && had.ids === null ? null : changed === null ? null : [...(had?.ids ?? []), ...changed];
    this.staleRefresh = { ids };
  }

  /** Where the changed threads are among the loaded rows. */
  private stretchOf(changed: readonly number[]): { ids: Set<number>; first: number; last: number; unloaded: boolean } {
    const ids = new Set(changed.filter(id => !this.hidden.has(id)));
    let first = Infinity;
    let last = -1;
    this.rows.forEach((r, i) => {
      if (!ids.has(r.id)) return;
      first = Math.min(first, i);
      last = i;
    });
    const loaded = this.rows.filter(r => ids.has(r.id)).length;
    return { ids, first, last, unloaded: loaded < ids.size };
  }

  /** Up to `target` rows from `cursor` on; null when a newer refresh took over. */
  private async readFrom(view: View, gen: number, cursor: Cursor | null, target: number) {
    const rows: ThreadRow[] = [];
    let done = false;
    while (rows.length < target) {
      const page: Page = await this.fetchPage(view, cursor, Math.min(500, target - rows.length));
      if (gen !== this.gen) return null;
      for (const r of page.items) if (!this.hidden.has(r.id)) rows.push(r);
      cursor = page.nextCursor;
      if (!cursor) { done = true; break; }
    }
    return { rows, cursor, done };
  }

  private async readChanged(view: View, gen: number, part: ReturnType<ThreadListModel['stretchOf']>) {
    let out = { rows: this.rows, cursor: this.cursor, done: this.done };
    let seen = new Set<number>();
    if (part.last >= 0) {
      const before = out.rows[part.first - 1];
      const at = before ? { lastDate: before.lastDate, threadId: before.id } : null;
      const read = await this.readFrom(view, gen, at, part.last - part.first + 1 + STRETCH_SLACK);
      if (!read) return null;
      out = splice(out, part.first, read);
      seen = new Set(read.rows.map(r => r.id));
    }
    if (part.unloaded || [...part.ids].some(id => !seen.has(id) && this.indexOf(id) >= 0)) {
      const read = await this.readFrom(view, gen, null, TOP_PAGE);
      if (!read) return null;
      out = splice(out, 0, read);
    }
    return out;
  }

  /** Runs a change of these rows in the core; refreshes hold their answer until it has answered. */
  async whileChanging<T>(call: () => Promise<T>): Promise<T> {
    this.changing += 1;
    try {
      return await call();
    } finally {
      this.changing -= 1;
      this.answered += 1;
      const stale = this.staleRefresh;
      if (this.changing === 0 && stale) {
        this.staleRefresh = null;
        void this.refresh(stale.ids);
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
