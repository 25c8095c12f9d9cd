// What the page does with each core event. The composition supplies its operations through `deps`,
// read through references so the handler never needs to be installed again.
import type { Account, CoreEvent } from '../shared/ipc/types';
import { keyOf } from '../shared/commands/registry';
import { accountName } from '../shared/state/accounts';

export const BURST_MS = 150;
export const SYNC_REFRESH_DELAY_MS = 250;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Gathers threadsChanged events: the first of a burst is applied at once, later ones together at
 * each 150 ms flush; a flush that gathered nothing closes the burst.
 */
export function createBurst(apply: (all: boolean, ids: number[]) => void, timers: Timers = realTimers) {
  let open: { all: boolean; ids: Set<number> } | null = null;
  let handle: unknown = null;

  const flush = () => {
    handle = null;
    const burst = open;
    if (!burst || (!burst.all && burst.ids.size === 0)) {
      open = null;
      return;
    }
    open = { all: false, ids: new Set() };
    handle = timers.setTimeout(flush, BURST_MS);
    apply(burst.all, [...burst.ids]);
  };

  return {
    push(threadIds: number[]) {
      if (open) {
        if (threadIds.length === 0) open.all = true;
        else threadIds.forEach((id) => open!.ids.add(id));
        return;
      }
      open = { all: false, ids: new Set() };
      handle = timers.setTimeout(flush, BURST_MS);
      apply(threadIds.length === 0, [...threadIds]);
    },
    dispose() {
      if (handle !== null) timers.clearTimeout(handle);
      handle = null;
      open = null;
    },
  };
}

export interface CoreEventDeps {
  /** Applies one gathered change of threads: the details, the list models, the accounts. */
  applyThreadsChanged(all: boolean, ids: number[]): void;
  sendSent(draftId: number): void;
  /** Removes a failed send from the pending sends (reopening its composer when it was there). */
  sendFailed(draftId: number, error: string | null): void;
  sendUncertain(draftId: number): void;
  showToast(text: string): void;
  showError(text: string): void;
  refreshSyncStatus(): void;
  reloadPage(): void;
  accounts(): Account[];
  logActivity(text: string, error: boolean): void;
  /** Merges an account's progress into the progress the page shows, where it shows one. */
  mergeProgress?(event: Extract<CoreEvent, { type: 'syncProgress' }>): void;
  reloadLabels(): void;
}

const PHASE_TEXT: Record<string, string> = {
  initial: 'copying the last 30 days',
  new: 'copying the last 30 days',
  backfill: 'loading older mail',
  idle: 'up to date',
};

/**
 * The page's answer to each core event. The sync status is read again 250 ms after an event that may have
 * changed it (progress, a send's state, an error, the core's word that it changed), once for a burst of
 * them: the page learns of status changes from events and asks on no timer of its own.
 */
export function createCoreEventHandler(deps: CoreEventDeps, timers: Timers = realTimers) {
  const burst = createBurst((all, ids) => deps.applyThreadsChanged(all, ids), timers);
  const lastPhase = new Map<number, string>();
  let syncRefresh: unknown = null;
  const refreshSoon = () => {
    if (syncRefresh !== null) return;
    syncRefresh = timers.setTimeout(() => {
      syncRefresh = null;
      deps.refreshSyncStatus();
    }, SYNC_REFRESH_DELAY_MS);
  };

  const handle = (event: CoreEvent) => {
    switch (event.type) {
      case 'threadsChanged':
        burst.push(Array.isArray(event.threadIds) ? event.threadIds : []);
        break;
      case 'sendState':
        // Each state changes the changes going out, or the sends in doubt.
        refreshSoon();
        if (event.state === 'sent') {
          deps.sendSent(event.draftId);
          deps.showToast('Sent.');
        } else if (event.state === 'failed') {
          deps.sendFailed(event.draftId, event.error);
          deps.showError(`Sending failed: ${event.error ?? 'no reason given'}. Press ${keyOf('send')} to try again.`);
        } else if (event.state === 'uncertain') {
          deps.sendUncertain(event.draftId);
          deps.showError(`Gmail did not confirm the message. It may have gone out. Press ${keyOf('palette')}, then Send again or Discard.`);
        }
        break;
      case 'syncProgress': {
        if (event.phase === 'signed_in') {
          deps.reloadPage();
          return;
        }
        if (lastPhase.get(event.accountId) !== event.phase) {
          lastPhase.set(event.accountId, event.phase);
          const phase = PHASE_TEXT[event.phase] ?? event.phase;
          deps.logActivity(`${accountName(deps.accounts(), event.accountId)}: ${phase}.`, false);
        }
        deps.mergeProgress?.(event);
        refreshSoon();
        break;
      }
      case 'error':
        // A sync that stopped, or went offline, says so here first.
        deps.showError(event.message);
        refreshSoon();
        break;
      case 'statusChanged':
        refreshSoon();
        break;
      case 'labelsChanged':
        deps.reloadLabels();
        break;
      default:
        break;
    }
  };

  return {
    handle,
    dispose() {
      burst.dispose();
      if (syncRefresh !== null) timers.clearTimeout(syncRefresh);
      syncRefresh = null;
    },
  };
}
