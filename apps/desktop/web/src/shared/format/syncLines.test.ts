import { describe, expect, it } from 'vitest';
import type { Account, AccountSyncStatus } from '../ipc/types';
import { type SyncProgress, bannerText, estimateEta, mergeProgress, ringModeOf, syncLineList } from './syncLines';

const acct = (id: number, provider = 'gmail'): Account => ({
  id, provider, email: `a${id}@gmail.example`, displayName: null, syncState: 'idle', lastSyncAt: 5,
});
const st = (accountId: number, o: Partial<AccountSyncStatus> = {}): AccountSyncStatus => ({
  accountId, state: 'idle', lastSyncAt: 9, error: null, ...o,
});
const lines = (progress: [number, SyncProgress][], status: AccountSyncStatus[] = [], list = [acct(1)]) =>
  syncLineList(list, status, new Map(progress));
const p = (phase: string, done = 0, total: number | null = null): SyncProgress => ({ phase, done, total });

describe('sync lines', () => {
  it.each([
    [p('initial'), 'recent', 'Copying the last 30 days.', 'Starting'],
    [p('initial', 1234), 'recent', 'Copying the last 30 days. 1,234 so far.', '1,234 so far'],
    [p('new', 700, 500), 'recent', 'Copying the last 30 days. 500 of 500.', '500 of 500'],
    [p('initial', 3, 0), 'recent', 'Copying the last 30 days. 3 so far.', '3 so far'],
    [p('backfill'), 'older', 'Loading older mail.', 'Older mail'],
    [p('backfill', 2500), 'older', 'Loading older mail. 2,500 so far.', '2,500 so far'],
    [p('inbox_ready', 5), 'idle', 'Up to date.', 'Up to date'],
  ])('%o reads %s: %s', (progress, state, text, short) => {
    expect(lines([[1, progress]])[0]).toMatchObject({ state, text, short });
  });

  it('an error wins over any phase; status, then the account, give the phase and time; sample mail has no line', () => {
    const err = lines([[1, p('initial', 5, 10)]], [st(1, { error: 'offline', state: 'initial' })])[0];
    expect(err).toMatchObject({ state: 'error', text: 'Sync stopped: offline. It tries again on its own.', short: 'Stopped' });
    expect(lines([], [st(1, { state: 'backfill' })])[0]).toMatchObject({ state: 'older', lastSyncAt: 9 });
    expect(lines([], [], [{ ...acct(1), syncState: 'initial' }])[0]).toMatchObject({ state: 'recent', lastSyncAt: 5 });
    expect(lines([], [], [acct(1, 'mock'), acct(2)]).map((l) => l.accountId)).toEqual([2]);
  });

  it('merges progress: the same phase keeps the larger count and the known total; another phase starts again', () => {
    const a = mergeProgress(undefined, p('initial', 10, 500));
    const b = mergeProgress(a, p('initial', 40, null));
    expect(b).toEqual(p('initial', 40, 500));
    expect(mergeProgress(b, p('initial', 20, null))).toEqual(p('initial', 40, 500));
    expect(mergeProgress(b, p('backfill', 3, null))).toEqual(p('backfill', 3, null));
  });
});

describe('ring and banner', () => {
  const two = [acct(1), acct(2)];
  it.each([
    ['share of the busy accounts, a done above its total counting as the total',
      [[1, p('initial', 50, 100)], [2, p('initial', 400, 300)]], [], { mode: 'share', pct: 88 }],
    ['open while a total is unknown', [[1, p('initial', 50, 100)], [2, p('initial', 0, 0)]], [], { mode: 'open' }],
    ['open while older mail loads', [[1, p('backfill', 5)]], [], { mode: 'open' }],
    ['error when one account stopped', [[1, p('initial', 5, 9)]], [st(2, { error: 'x' })], { mode: 'error' }],
    ['idle when all are up to date', [[1, p('idle')]], [], { mode: 'idle' }],
  ] as const)('%s', (_, progress, status, want) => {
    expect(ringModeOf(syncLineList(two, status, new Map(progress as unknown as [number, SyncProgress][])))).toEqual(want);
  });

  it('no Gmail account: no ring and no banner', () => {
    const none = lines([], [], [acct(1, 'mock')]);
    expect(ringModeOf(none)).toBe(null);
    expect(bannerText(none)).toBe(null);
  });

  it.each([
    [[[1, p('initial')]], 'First sync: copying the last 30 days. Mail appears here as it arrives.'],
    [[[1, p('initial', 1234)]], 'First sync: copying the last 30 days. 1,234 so far. Mail appears here as it arrives.'],
    [[[1, p('new', 5, 9)], [2, p('initial')]], 'First sync: copying the last 30 days. 2 accounts. Mail appears here as it arrives.'],
    [[[1, p('backfill', 5)]], null],
  ] as const)('banner %#', (progress, want) => {
    expect(bannerText(lines(progress as unknown as [number, SyncProgress][], [], [acct(1), acct(2)]))).toBe(want);
  });
});

describe('time left', () => {
  const at = new Date(2026, 4, 20, 23, 50).getTime();
  it.each([
    [1200, 600, { n: 120, unit: 'min', hour: '1', rest: ':50AM' }],
    [100_000, 100, { n: 999, unit: 'hr' }],
    [1, 6000, { n: 1, unit: 'min', hour: '11', rest: ':50PM' }],
    [20, 60, { n: 20, unit: 'min', hour: '12', rest: ':10AM' }],
  ])('%d pending at %d units a minute', (pending, used, want) => {
    expect(estimateEta(pending, used, at)).toMatchObject(want);
  });
  it('none when nothing was used or nothing is pending', () => {
    expect(estimateEta(1200, 0, at)).toBe(null);
    expect(estimateEta(0, 600, at)).toBe(null);
  });
});
