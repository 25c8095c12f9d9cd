// The start-up sequence: every read starts at once, and their answers arrive in any order.
import { loadStoredKeymap } from '../features/keys';
import { errorText } from '../shared/format/errors';
import { modelFor } from '../shared/mail/loaded';
import { loadDefaultAccount, reloadAccounts, setAppState } from '../shared/state/accounts';
import { navigation } from '../shared/state/navigation';
import { loadSavedSearches } from '../shared/state/search';
import { loadSettings } from '../shared/state/settings';
import { refreshSyncStatus } from '../shared/state/sync';
import { listenToCore } from './coreEvents';

/**
 * Starts the page: the core's events, the accounts (which decide between the first-run screen and
 * the mailbox), the stored settings and keys, and the sync status (read again on the core's events).
 * `onStartError` hears why the accounts did not load. Answers the function that stops what keeps running.
 *
 * The list shown first is read beside the accounts, and the mailbox waits for its first page: the
 * window first painted holds the real rows, not an empty list that fills a moment later.
 */
export function startPage(onStartError: (text: string) => void): () => void {
  const stopEvents = listenToCore();
  const { view, scope } = navigation.get();
  const first = modelFor(view, scope);
  reloadAccounts().then(
    (list) => (list.length > 0 ? first.firstPage().then(() => setAppState('ready')) : setAppState('first')),
    (e) => {
      onStartError(`Mail did not load: ${errorText(e)}. Restart the app.`);
      setAppState('first');
    },
  );
  loadDefaultAccount();
  loadSettings();
  void loadSavedSearches();
  loadStoredKeymap();
  refreshSyncStatus();
  return stopEvents;
}
