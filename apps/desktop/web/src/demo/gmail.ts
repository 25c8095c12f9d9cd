// A scripted Gmail account for looking at the sync status outside the desktop app: the page URL's
// `gmail=<ms>` adds it, and every <ms> its first sync moves on (the last 30 days, older mail, then
// up to date), told by `syncProgress` events and answered by `sync_status` with a request allowance.
import type { Account, AccountSyncStatus, CoreEvent } from '../shared/ipc/types';

export const GMAIL_ACCOUNT_ID = 3;
export const GMAIL_EMAIL = 'you@gmail.example';
/** Messages of the last 30 days, and of the older mail, that the script copies. */
export const RECENT_TOTAL = 1200;
export const OLDER_TOTAL = 3000;
const RECENT_STEP = 150;
const OLDER_STEP = 500;
export const QUOTA_LIMIT = 15_000;

/** The step of the scripted sync in ms that the page URL asks for (`?gmail=N`, at least 20), or null. */
export function gmailStepFromUrl(search?: string): number | null {
  let raw: string | null = null;
  try {
    raw = new URLSearchParams(search ?? (typeof location !== 'undefined' ? location.search : '')).get('gmail');
  } catch {
    raw = null;
  }
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? Math.max(20, Math.floor(n)) : null;
}

export class ScriptedGmail {
  private phase = 'initial';
  private done = 0;
  private step = 0;
  private lastSyncAt: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly every: number, private readonly emit: (e: CoreEvent) => void) {
    this.tell();
    this.timer = setTimeout(() => this.next(), every);
  }

  private tell(): void {
    const total = this.phase === 'initial' ? RECENT_TOTAL : null;
    this.emit({ type: 'syncProgress', accountId: GMAIL_ACCOUNT_ID, phase: this.phase, done: this.done, total });
  }

  private next(): void {
    this.step++;
    if (this.phase === 'initial') {
      this.done = Math.min(RECENT_TOTAL, this.done + RECENT_STEP);
      if (this.done === RECENT_TOTAL) {
        this.tell();
        this.phase = 'backfill';
        this.done = 0;
      }
    } else if (this.phase === 'backfill') {
      this.done += OLDER_STEP;
      if (this.done >= OLDER_TOTAL) {
        this.phase = 'idle';
        this.done = 0;
        this.lastSyncAt = Date.now();
      }
    }
    this.tell();
    this.timer = this.phase === 'idle' ? null : setTimeout(() => this.next(), this.every);
  }

  account(): Account {
    return {
      id: GMAIL_ACCOUNT_ID, provider: 'gmail', email: GMAIL_EMAIL, displayName: null,
      syncState: this.phase, lastSyncAt: this.lastSyncAt,
    };
  }

  status(): AccountSyncStatus {
    const copying = this.phase === 'initial';
    return {
      accountId: GMAIL_ACCOUNT_ID, state: this.phase, lastSyncAt: this.lastSyncAt, error: null,
      bodiesPending: copying ? RECENT_TOTAL - this.done : 0,
      // The allowance used in the last minute rises and falls while mail is copied.
      quota: { used: copying ? 3000 + (this.step % 4) * 600 : 0, limit: QUOTA_LIMIT, windowSecs: 60 },
    };
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
