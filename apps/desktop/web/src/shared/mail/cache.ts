// The page's memory of opened threads: least recently used, 24 entries.

import type { ThreadDetail } from '../ipc/types';
import { errorText } from '../format/errors';

export interface DetailEntry {
  promise: Promise<ThreadDetail>;
  value?: ThreadDetail;
  error?: string;
}

export class ThreadDetailCache {
  map = new Map<number, DetailEntry>();

  constructor(
    public fetch: (threadId: number) => Promise<ThreadDetail>,
    public onSettle: () => void = () => {},
    public limit = 24,
  ) {}

  peek(id: number): DetailEntry | undefined {
    return this.map.get(id);
  }

  load(id: number): Promise<ThreadDetail> {
    const had = this.map.get(id);
    if (had && had.error === undefined) {
      this.map.delete(id);
      this.map.set(id, had);
      return had.promise;
    }
    this.map.delete(id);
    const entry = {} as DetailEntry;
    entry.promise = this.fetch(id).then(v => {
      entry.value = v;
      this.onSettle();
      return v;
    }, (e: unknown) => {
      entry.error = errorText(e);
      this.onSettle();
      throw e;
    });
    entry.promise.catch(() => {});
    this.map.set(id, entry);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value!);
    return entry.promise;
  }

  invalidate(ids?: Iterable<number> | null): void {
    const list = ids ? [...ids] : [];
    if (list.length === 0) this.map.clear();
    else for (const id of list) this.map.delete(id);
  }
}
