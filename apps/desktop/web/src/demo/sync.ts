// The demo's answers to what the core's sync and accounts answer: the sample accounts, always in
// sync, and the scripted Gmail account when the page URL asks for it; removing one; sign-in and
// attachments, which only the desktop app has.
import type { Account, SyncStatus } from '../shared/ipc/types';
import type { ScriptedGmail } from './gmail';
import { type Commands, type Mailbox, fail } from './mailbox';
import { CLOCK_BASE, SAMPLE_ACCOUNTS } from './sample';

function listAccounts(m: Mailbox): Account[] {
  if (!m.settings.sampleMail) return [];
  return m.liveAccounts().map((a) => ({
    id: a.id,
    provider: 'mock',
    email: a.email,
    displayName: a.name,
    syncState: 'idle',
    lastSyncAt: CLOCK_BASE,
  }));
}

function syncStatus(m: Mailbox): SyncStatus {
  return {
    accounts: m.liveAccounts().map((a) => ({ accountId: a.id, state: 'idle', lastSyncAt: CLOCK_BASE, error: null })),
    outboxPending: 0,
    uncertainSends: 0,
    online: true,
    embedModel: 'hash-384',
  };
}

function removeAccount(m: Mailbox, accountId: number): null {
  if (!m.isLive(accountId)) fail(`not found: account ${accountId}`);
  const prev = Array.isArray(m.settings.removedAccounts) ? (m.settings.removedAccounts as number[]) : [];
  const removed = [...prev, accountId];
  if (SAMPLE_ACCOUNTS.every((a) => removed.includes(a.id))) {
    delete m.settings.sampleMail;
    delete m.settings.removedAccounts;
  } else {
    m.settings.removedAccounts = removed;
  }
  for (const [id, e] of [...m.drafts]) if (e.draft.accountId === accountId) m.drafts.delete(id);
  m.saveSettings();
  m.bus.emit({ type: 'threadsChanged', threadIds: [] });
  return null;
}

export function syncCommands(m: Mailbox, gmail: ScriptedGmail | null = null): Commands {
  return {
    list_accounts: () => (gmail ? [...listAccounts(m), gmail.account()] : listAccounts(m)),
    sync_status: () => {
      const s = syncStatus(m);
      return gmail ? { ...s, accounts: [...s.accounts, gmail.status()] } : s;
    },
    sync_now: () => null,
    remove_account: (a) => removeAccount(m, a.accountId),
    begin_sign_in: () => fail('Sign-in runs in the desktop app. Press Try with sample mail. to look around.'),
    open_attachment: () => fail('Attachments open in the desktop app'),
  };
}
