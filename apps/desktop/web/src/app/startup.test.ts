// @vitest-environment jsdom
import { afterEach, expect, it, vi } from 'vitest';
import { installTransport } from '../shared/ipc/client';
import type { CoreEvent, SyncStatus } from '../shared/ipc/types';
import { sync } from '../shared/state/sync';
import { startPage } from './startup';

let stop = () => {};
afterEach(() => {
  stop();
  vi.useRealTimers();
});

// The page reads the sync status at its start and then only when the core's events say it changed: a page
// at rest asks nothing (it used to ask every 15 s, waking the app's processes for it).
it('reads the sync status at start, then on the core\'s word only', async () => {
  vi.useFakeTimers();
  const asked: string[] = [];
  let status: SyncStatus = { accounts: [], outboxPending: 0, uncertainSends: 0, online: true, embedModel: 'hash-384' };
  let tell: (e: CoreEvent) => void = () => {};
  installTransport({
    inShell: true,
    call: (name) => {
      asked.push(name);
      return name === 'sync_status' ? Promise.resolve(status) : Promise.reject('not here');
    },
    listen: (handler) => {
      tell = handler;
      return Promise.resolve(() => {});
    },
    openUrl: () => Promise.resolve(),
  });
  stop = startPage(() => {});
  await vi.advanceTimersByTimeAsync(0);
  const reads = () => asked.filter((n) => n === 'sync_status').length;
  expect(reads()).toBe(1);

  await vi.advanceTimersByTimeAsync(10 * 60_000);
  expect(reads()).toBe(1);

  status = { ...status, outboxPending: 2, online: false, embedModel: 'model-a' };
  tell({ type: 'statusChanged' });
  await vi.advanceTimersByTimeAsync(300);
  expect(reads()).toBe(2);
  expect(sync.get().text).toBe('Offline. 2 changes wait to go out.');
  expect(sync.get().modelReady).toBe(true);
});
