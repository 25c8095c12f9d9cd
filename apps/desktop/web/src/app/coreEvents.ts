// The page's answer to the core's events, wired to the stores.
import { settleSend } from '../features/composer/send';
import { ending, listenCoreEvents } from '../shared/ipc/client';
import { createCoreEventHandler } from './coreEventHandler';
import { listCacheKey } from '../shared/mail/model';
import { applyThreadsChanged } from '../shared/mail/loaded';
import { logActivity } from '../shared/state/activity';
import { accounts, reloadAccounts, reloadLabels, setAppState } from '../shared/state/accounts';
import { navigation } from '../shared/state/navigation';
import { noteProgress, refreshSyncStatus } from '../shared/state/sync';
import { showError, showToast } from '../shared/state/notices';

/** Subscribes to the core's events; answers the function that ends the subscription. */
export function listenToCore(): () => void {
  const handler = createCoreEventHandler({
    applyThreadsChanged(all, ids) {
      // The shown view's list is refreshed in place; a search's hits are not a view's list.
      const { search, view, scope } = navigation.get();
      applyThreadsChanged(all, ids, search ? null : listCacheKey(view, scope));
      // Mail changes no account, split or label: only the first mail of the first account is news to them.
      if (accounts.get().appState === 'ready') return;
      reloadAccounts().then((list) => {
        if (list.length > 0 && accounts.get().appState === 'first') setAppState('ready');
      }, () => {});
    },
    sendSent: (id) => settleSend(id, 'sent'),
    sendFailed: (id, error) => settleSend(id, { state: 'failed', error }),
    sendUncertain: (id) => settleSend(id, { state: 'uncertain' }),
    showToast: (text) => showToast({ text }),
    showError,
    refreshSyncStatus,
    mergeProgress: noteProgress,
    reloadPage: () => window.location.reload(),
    accounts: () => accounts.get().accounts,
    logActivity,
    reloadLabels: () => void reloadLabels(),
  });
  const unsubscribe = ending(listenCoreEvents(handler.handle));
  return () => {
    unsubscribe();
    handler.dispose();
  };
}
