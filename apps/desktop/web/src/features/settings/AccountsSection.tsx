// The accounts of this computer: which one the list shows, which one new mail comes from, and
// adding or removing one.

import type { Account, AccountSyncStatus } from '../../shared/ipc/types';

export interface AccountsSectionProps {
  accounts: readonly Account[];
  status: readonly AccountSyncStatus[];
  /** The account the list shows alone, or null for all of them. */
  scope: number | null;
  defaultId: number | null;
  onScope(id: number | null): void;
  onDefault(id: number): void;
  onAdd(): void;
  onRemove(account: Account): void;
}

function statusOf(account: Account, status: readonly AccountSyncStatus[]): { text: string; failed: boolean } {
  if (account.provider === 'mock') return { text: 'Sample mail.', failed: false };
  const s = status.find((x) => x.accountId === account.id);
  if (s?.error) return { text: `Sync failed: ${s.error}`, failed: true };
  return { text: s ? s.state : account.syncState, failed: false };
}

export function AccountsSection(p: AccountsSectionProps) {
  const several = p.accounts.length > 1;
  return (
    <section aria-labelledby="accounts-title">
      <h3 id="accounts-title">Accounts</h3>
      {several ? (
        <div className="line">
          <span className="k">All accounts together</span>
          <span className="v">
            <button type="button" className="btn" aria-pressed={p.scope === null} onClick={() => p.onScope(null)}>Show all</button>
          </span>
        </div>
      ) : null}
      {p.accounts.map((a) => {
        const s = statusOf(a, p.status);
        return (
          <div className="line" key={a.id}>
            <span className="k">
              {a.email} <span className={s.failed ? 'muted err' : 'muted'}>{s.text}</span>
            </span>
            <span className="v">
              {several ? (
                <>
                  <button type="button" className="btn" aria-pressed={p.scope === a.id}
                    aria-label={`Show only ${a.email}`} onClick={() => p.onScope(a.id)}>Show only</button>
                  <button type="button" className="btn" aria-pressed={p.defaultId === a.id}
                    aria-label={`Default for new mail: ${a.email}`} onClick={() => p.onDefault(a.id)}>Default</button>
                </>
              ) : null}
              <button type="button" className="btn" aria-label={`Remove ${a.email}`} onClick={() => p.onRemove(a)}>Remove</button>
            </span>
          </div>
        );
      })}
      <div className="line">
        <span className="k muted">Gmail. Sign-in opens in your browser.</span>
        <span className="v">
          <button type="button" className="btn primary" onClick={p.onAdd}>Add Gmail account</button>
        </span>
      </div>
    </section>
  );
}
