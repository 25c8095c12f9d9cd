// The accounts, their splits and labels, the default account, and the page's phase, which follows
// them: `first` (no account: the first-run screen) until an account is listed, then `ready`.
import { ipc, openUrl } from '../ipc/client';
import type { Account, Label, Split } from '../ipc/types';
import { keyText } from '../commands/registry';
import { errorText } from '../format/errors';
import { showError, showToast } from './notices';
import { openOverlay } from './overlays';
import { createStore } from '../store';

export type AppState = 'loading' | 'first' | 'ready';

export interface Accounts {
  appState: AppState;
  accounts: Account[];
  /** Sorted by position. */
  splits: Split[];
  /** The user's labels, of every account. */
  labels: Label[];
  /** The number stored under `accounts.default`, if any. */
  defaultAccount: number | null;
}

export const accounts = createStore<Accounts>({
  appState: 'loading', accounts: [], splits: [], labels: [], defaultAccount: null,
});

/** How an account is named in messages: its address, or its id once it is gone. */
export function accountName(list: readonly Account[], id: number): string {
  return list.find((a) => a.id === id)?.email ?? `account ${id}`;
}

export function setAppState(appState: AppState): void {
  accounts.update((a) => ({ ...a, appState }));
}

/** The new list, or the old one when they hold the same: readers keyed on the array do not run again. */
export function sameOr<T>(old: T[], next: T[]): T[] {
  return JSON.stringify(old) === JSON.stringify(next) ? old : next;
}

export function reloadLabels(): Promise<void> {
  return ipc.listLabels().then(
    (ls) => accounts.update((a) => ({ ...a, labels: sameOr(a.labels, ls.filter((l) => l.kind === 'user')) })), () => {});
}

/** The user's labels of one account (of every account when `scope` is null), each id once. */
export function labelsInScope(scope: number | null): Label[] {
  const seen = new Set<string>();
  return accounts.get().labels.filter((l) => (scope === null || l.accountId === scope) && !seen.has(l.id) && !!seen.add(l.id));
}

/** Reads the accounts and the splits together, then the labels without waiting; answers the accounts. */
export async function reloadAccounts(): Promise<Account[]> {
  const [list, splits] = await Promise.all([ipc.listAccounts(), ipc.listSplits()]);
  accounts.update((a) => ({
    ...a, accounts: sameOr(a.accounts, list), splits: sameOr(a.splits, [...splits].sort((x, y) => x.position - y.position)),
  }));
  void reloadLabels();
  return accounts.get().accounts;
}

/** Reads the stored default account; a failure leaves none. */
export function loadDefaultAccount(): void {
  ipc.getSetting('accounts.default').then(
    (v) => accounts.update((a) => ({ ...a, defaultAccount: typeof v === 'number' ? v : null })), () => {});
}

export function saveDefaultAccount(id: number): void {
  ipc.setSetting('accounts.default', id).then(
    () => {
      accounts.update((a) => ({ ...a, defaultAccount: id }));
      showToast({ text: 'Saved.' });
    },
    (e) => showError(`The default account did not save: ${errorText(e)}. Press ${keyText('palette')} to try again.`),
  );
}

export function startSignIn(): void {
  ipc.beginSignIn()
    .then((url) => openUrl(url))
    .catch((e) => showError(`Sign-in did not start: ${errorText(e)}. Press ${keyText('palette')} to try again.`));
}

export function confirmRemoveAccount(account: Account): void {
  openOverlay({
    kind: 'pick',
    placeholder: `Remove ${account.email} from this computer? Gmail keeps its mail.`,
    items: [
      {
        id: 'remove',
        title: `Remove ${account.email}`,
        icon: 'trash',
        danger: true,
        run: () =>
          ipc.removeAccount(account.id).then(
            () => window.location.reload(),
            (e) => showError(`Remove failed: ${errorText(e)}. Press ${keyText('palette')} to try again.`),
          ),
      },
      { id: 'keep', title: 'Keep it', icon: 'mail', run: () => {} },
    ],
  });
}

/**
 * The account new mail is written from: the scope's account when the list shows one that exists, else
 * the stored default when it names a listed account, else the first account, else none.
 */
export function defaultAccount(list: readonly Account[], scope: number | null, stored: number | null): number | null {
  const listed = (id: number | null) => id !== null && list.some((a) => a.id === id);
  if (listed(scope)) return scope;
  if (listed(stored)) return stored;
  return list[0]?.id ?? null;
}
