// How far each Gmail account's copy has come, from the progress events, the last sync status and
// the account list: its line, the rail's ring, the first-sync banner and the time left.
import type { Account, AccountSyncStatus } from '../ipc/types';

export interface SyncProgress {
  phase: string;
  done: number;
  total: number | null;
}

export type SyncLineState = 'error' | 'recent' | 'older' | 'idle';

export interface SyncLine {
  accountId: number;
  email: string;
  done: number;
  /** Positive, or null when none is known. */
  total: number | null;
  lastSyncAt: number | null;
  state: SyncLineState;
  /** The sentence of the progress sheet. */
  text: string;
  /** The few words of the ring's tooltip. */
  short: string;
}

export type RingMode = { mode: 'error' | 'idle' | 'open' } | { mode: 'share'; pct: number };

export interface EtaEstimate {
  hour: string;
  rest: string;
  n: number;
  unit: 'min' | 'hr';
}

/** Quota units the Gmail client charges for fetching one message. */
const UNITS_PER_MESSAGE = 60;

const countFmt = new Intl.NumberFormat('en-US');
export const formatCount = (n: number): string => countFmt.format(n);

/** An account's progress after an event: a phase that carries on keeps the larger count and its known total. */
export function mergeProgress(prev: SyncProgress | undefined, e: SyncProgress): SyncProgress {
  const same = prev !== undefined && prev.phase === e.phase;
  return {
    phase: e.phase,
    done: same ? Math.max(prev.done, e.done) : e.done,
    total: e.total !== null ? e.total : same ? prev.total : null,
  };
}

/** One line per account that is not sample mail, in list order. */
export function syncLineList(
  accounts: readonly Account[], status: readonly AccountSyncStatus[], progress: ReadonlyMap<number, SyncProgress>,
): SyncLine[] {
  return accounts.filter((a) => a.provider !== 'mock').map((a) => {
    const st = status.find((s) => s.accountId === a.id);
    const p = progress.get(a.id);
    const phase = p?.phase ?? st?.state ?? a.syncState;
    const done = p?.done ?? 0;
    const total = p && p.total !== null && p.total > 0 ? p.total : null;
    const base = { accountId: a.id, email: a.email, done, total, lastSyncAt: st?.lastSyncAt ?? a.lastSyncAt };
    if (st?.error) {
      return { ...base, state: 'error', text: `Sync stopped: ${st.error}. It tries again on its own.`, short: 'Stopped' };
    }
    if (phase === 'new' || phase === 'initial') {
      const count = total !== null ? `${formatCount(Math.min(done, total))} of ${formatCount(total)}`
        : done > 0 ? `${formatCount(done)} so far` : '';
      return {
        ...base, state: 'recent', text: `Copying the last 30 days.${count ? ` ${count}.` : ''}`, short: count || 'Starting',
      };
    }
    if (phase === 'backfill') {
      return {
        ...base, state: 'older', text: `Loading older mail.${done > 0 ? ` ${formatCount(done)} so far.` : ''}`,
        short: done > 0 ? `${formatCount(done)} so far` : 'Older mail',
      };
    }
    return { ...base, state: 'idle', text: 'Up to date.', short: 'Up to date' };
  });
}

/** The ring's mode, or null when there is no Gmail account (no ring). */
export function ringModeOf(lines: readonly SyncLine[]): RingMode | null {
  if (lines.some((l) => l.state === 'error')) return { mode: 'error' };
  const busy = lines.filter((l) => l.state !== 'idle');
  if (busy.length === 0) return lines.length > 0 ? { mode: 'idle' } : null;
  if (busy.some((l) => l.state === 'older' || l.total === null)) return { mode: 'open' };
  let done = 0;
  let total = 0;
  for (const l of busy) {
    done += Math.min(l.done, l.total!);
    total += l.total!;
  }
  return { mode: 'share', pct: Math.round((100 * done) / total) };
}

/** The first-sync banner's text, while some account copies its last 30 days. */
export function bannerText(lines: readonly SyncLine[]): string | null {
  const recent = lines.filter((l) => l.state === 'recent');
  if (recent.length === 0) return null;
  const n = recent.length === 1 ? recent[0].short : `${recent.length} accounts`;
  return `First sync: copying the last 30 days.${n === 'Starting' ? '' : ` ${n}.`} Mail appears here as it arrives.`;
}

/** When the pending bodies are fetched at the rate of the last minute's quota use; null without either. */
export function estimateEta(pending: number, used: number, now: number): EtaEstimate | null {
  if (pending <= 0 || used <= 0) return null;
  const m = (pending * UNITS_PER_MESSAGE) / used;
  const finish = new Date(now + m * 60_000);
  const h = finish.getHours();
  const long = Math.round(m) > 999;
  return {
    hour: String(h % 12 === 0 ? 12 : h % 12),
    rest: `:${String(finish.getMinutes()).padStart(2, '0')}${h < 12 ? 'AM' : 'PM'}`,
    n: long ? Math.min(999, Math.round(m / 60)) : Math.max(1, Math.round(m)),
    unit: long ? 'hr' : 'min',
  };
}
