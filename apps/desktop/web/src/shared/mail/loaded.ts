// The mail the page has loaded: one paged list model per view and scope, the opened threads, and
// the count of changes applied.
import { ipc } from '../ipc/client';
import type { View } from '../ipc/types';
import { createStore } from '../store';
import { ThreadDetailCache } from './cache';
import { ThreadListModel, listCacheKey } from './model';

/** Counts the settled loads and the invalidations of `details`, so that readers render again. */
export const detailsVersion = createStore(0);
const bumpDetails = () => detailsVersion.update((n) => n + 1);

export const details = new ThreadDetailCache((id) => ipc.getThread(id), bumpDetails);

/** Drops the named threads' details (every one for null or an empty list); they load again when shown. */
export function invalidateDetails(ids: number[] | null): void {
  details.invalidate(ids);
  bumpDetails();
}

/** Counts the changes of threads applied (the split counts are read again at each). */
export const mailChanges = createStore(0);

/** The list before the page is ready. */
export const EMPTY_MODEL = ThreadListModel.fixed([]);

const models = new Map<string, ThreadListModel>();

/** The model of a view in a scope: created and started at its first use, kept until a change drops it. */
export function modelFor(view: View, scope: number | null): ThreadListModel {
  const key = listCacheKey(view, scope);
  let m = models.get(key);
  if (!m) {
    m = new ThreadListModel(
      view,
      (v, cursor, limit) => ipc.listThreads(v, cursor, limit, scope),
      (v) => ipc.threadCount(v, scope),
    );
    models.set(key, m);
    m.start();
  }
  return m;
}

/**
 * Applies one gathered change of threads: drops the named details (all when `all`), keeps only the
 * model under `keep` (none when null) and refreshes the rows changed in it; the others are made afresh
 * when shown again.
 */
export function applyThreadsChanged(all: boolean, ids: number[], keep: string | null): void {
  invalidateDetails(all ? null : ids);
  mailChanges.update((n) => n + 1);
  for (const key of [...models.keys()]) if (key !== keep) models.delete(key);
  if (keep !== null) void models.get(keep)?.refresh(all ? null : ids);
}
