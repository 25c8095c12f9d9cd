// The sync status as the core last reported it, and what the page makes of it: whether the
// semantic model is loaded, the sends that Gmail did not confirm, the status line's sync text.
import { ipc } from '../ipc/client';
import type { AccountSyncStatus, Draft, SyncStatus } from '../ipc/types';
import { keyOf } from '../commands/registry';
import { syncStatusText } from '../format/status';
import { type SyncProgress, mergeProgress } from '../format/syncLines';
import { showToast } from './notices';
import { logActivity } from './activity';
import { accountName, accounts } from './accounts';
import { createStore } from '../store';

export interface Sync {
  accounts: AccountSyncStatus[];
  /** The core's embedder is a real model, not the hash fallback. */
  modelReady: boolean;
  uncertainDrafts: Draft[];
  /** The sync part of the status line. */
  text: string | null;
  /** Each account's progress from the core's events since the page loaded. */
  progress: ReadonlyMap<number, SyncProgress>;
}

export const sync = createStore<Sync>({ accounts: [], modelReady: true, uncertainDrafts: [], text: null, progress: new Map() });

/** Merges a progress event into its account's progress. */
export function noteProgress(e: { accountId: number } & SyncProgress): void {
  sync.update((cur) => {
    const progress = new Map(cur.progress);
    progress.set(e.accountId, mergeProgress(progress.get(e.accountId), { phase: e.phase, done: e.done, total: e.total ?? null }));
    return { ...cur, progress };
  });
}

// The last error text seen per account, and whether some account had one at the last refresh.
const lastError = new Map<number, string>();
let hadError = false;

/** Reads the sync status and takes it (`takeSyncStatus`). */
export function refreshSyncStatus(): void {
  ipc.syncStatus().then(takeSyncStatus, () => {});
}

/**
 * Takes a sync status the core answered: tells of a sync that stopped, and logs each change of an
 * account's error. A sheet that reads the status on its own hands its answers here too: a timed pass that
 * changed nothing sends no event, and the time of the last check shows only there.
 */
export function takeSyncStatus(s: SyncStatus): void {
  const anyError = s.accounts.some((a) => a.error);
  if (anyError && !hadError) showToast({ text: 'Sync stopped. It tries again on its own.', hint: keyOf('sync') });
  hadError = anyError;
  for (const a of s.accounts) {
    const text = a.error ?? '';
    if (text === (lastError.get(a.accountId) ?? '')) continue;
    lastError.set(a.accountId, text);
    const who = accountName(accounts.get().accounts, a.accountId);
    if (a.error) logActivity(`${who}: sync stopped: ${a.error}`, true);
    else logActivity(`${who}: sync is running again.`, false);
  }
  sync.update((cur) => ({
    ...cur, accounts: s.accounts, modelReady: !s.embedModel.startsWith('hash-'), text: syncStatusText(s),
  }));
  if (s.uncertainSends > 0) {
    ipc.listDrafts().then(
      (ds) => sync.update((cur) => ({ ...cur, uncertainDrafts: ds.filter((d) => d.state === 'uncertain') })), () => {});
  } else {
    sync.update((cur) => (cur.uncertainDrafts.length === 0 ? cur : { ...cur, uncertainDrafts: [] }));
  }
}
