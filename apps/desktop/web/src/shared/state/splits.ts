// Making, renaming and deleting splits. The core answers the saved split; the list of splits is
// then read again.
//
//   createSplit({ name: 'Receipts', query: 'from:receipts@', description: null }, 'new-split');
import { keyText } from '../commands/registry';
import { errorText } from '../format/errors';
import { ipc } from '../ipc/client';
import type { Split } from '../ipc/types';
import { accounts, reloadAccounts } from './accounts';
import { goToView, navigation } from './navigation';
import { showError, showToast } from './notices';
import { missingCommand } from './search';

/**
 * Saves a new split after the others and shows it, saying "Created."; a failure is told with the
 * key of `retryCommand`, the command that tries again. `quietWhenMissing`: a core that cannot make
 * splits yet says nothing.
 */
export function createSplit(
  fields: Pick<Split, 'name' | 'query' | 'description'>,
  retryCommand: string,
  { quietWhenMissing = false } = {},
): Promise<void> {
  const position = accounts.get().splits.length;
  return ipc.saveSplit({ id: '', position, builtin: false, ...fields }).then(
    async (split) => {
      // The split is saved even when the list of splits does not reload.
      await reloadAccounts().catch(() => {});
      goToView({ kind: 'split', id: split.id });
      showToast({ text: 'Created.' });
    },
    (e) => {
      if (quietWhenMissing && missingCommand(e)) return;
      showError(`The split was not saved: ${errorText(e)}. Press ${keyText(retryCommand)} to try again.`);
    },
  );
}

/** The split the view shows, if the view is one. */
export function shownSplit(): Split | null {
  const { view } = navigation.get();
  if (view.kind !== 'split') return null;
  return accounts.get().splits.find((s) => s.id === view.id) ?? null;
}

/** Saves the split under another name. */
export function renameSplit(split: Split, name: string): Promise<void> {
  return ipc.saveSplit({ ...split, name }).then(
    () => {
      void reloadAccounts().catch(() => {});
      showToast({ text: 'Renamed.' });
    },
    (e) => showError(`Rename failed: ${errorText(e)}. Press ${keyText('rename-split')} to try again.`),
  );
}

/** Deletes the split; its mail goes back to People, which is then shown. */
export function deleteSplit(split: Split): Promise<void> {
  return ipc.deleteSplit(split.id).then(
    async () => {
      await reloadAccounts().catch(() => {});
      goToView({ kind: 'split', id: 'people' });
      showToast({ text: 'Deleted.' });
    },
    (e) => showError(`Delete failed: ${errorText(e)}. Press ${keyText('delete-split')} to try again.`),
  );
}
