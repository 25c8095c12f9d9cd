// The header's status line.
import type { Account, SyncStatus } from '../ipc/types';
import { keyOf } from '../commands/registry';

/** The sync part of the status line, or null. */
export function syncStatusText(s: SyncStatus): string | null {
  if (s.uncertainSends > 0) return `Gmail did not confirm a message. Press ${keyOf('palette')}, then Send again or Discard.`;
  if (s.online) return s.outboxPending > 0 ? `${s.outboxPending} changes going out.` : null;
  return s.outboxPending > 0 ? `Offline. ${s.outboxPending} changes wait to go out.` : 'Offline.';
}

export function statusLine(accounts: Account[], scope: number | null, selected: number, syncText: string | null): string {
  const parts: string[] = [];
  if (accounts.length > 1 && scope !== null) {
    const a = accounts.find((x) => x.id === scope);
    if (a) parts.push(`${a.email}.`);
  }
  if (selected > 0) parts.push(`${selected} selected.`);
  if (syncText) parts.push(syncText);
  if (accounts.some((a) => a.provider === 'mock')) parts.push('Sample mail.');
  return parts.join('  ');
}
