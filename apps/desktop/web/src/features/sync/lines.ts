// The sync lines of the Gmail accounts, following the account list, the last sync status and the
// progress events.
import { useMemo } from 'react';
import { type SyncLine, syncLineList } from '../../shared/format/syncLines';
import { accounts } from '../../shared/state/accounts';
import { sync } from '../../shared/state/sync';
import { useStore } from '../../shared/store';

export function useSyncLines(): SyncLine[] {
  const list = useStore(accounts, (a) => a.accounts);
  const status = useStore(sync, (s) => s.accounts);
  const progress = useStore(sync, (s) => s.progress);
  return useMemo(() => syncLineList(list, status, progress), [list, status, progress]);
}
