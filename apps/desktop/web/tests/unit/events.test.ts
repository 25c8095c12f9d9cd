import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCoreEventHandler, type CoreEventDeps } from '../../src/app/coreEventHandler';
import type { CoreEvent } from '../../src/shared/ipc/types';

function setup() {
  const calls: string[] = [];
  const applied: [boolean, number[]][] = [];
  const deps: CoreEventDeps = {
    applyThreadsChanged: (all, ids) => applied.push([all, [...ids].sort((a, b) => a - b)]),
    sendSent: (id) => calls.push(`sent ${id}`),
    sendFailed: (id) => calls.push(`failed ${id}`),
    sendUncertain: (id) => calls.push(`uncertain ${id}`),
    showToast: (t) => calls.push(`toast ${t}`),
    showError: (t) => calls.push(`error ${t}`),
    refreshSyncStatus: () => calls.push('refresh'),
    reloadPage: () => calls.push('reload'),
    accounts: () => [{ id: 1, provider: 'gmail', email: 'me@x.example', displayName: null, syncState: 'idle', lastSyncAt: null }],
    logActivity: (t, e) => calls.push(`log ${e ? '!' : ''}${t}`),
    mergeProgress: () => {},
    reloadLabels: () => calls.push('labels'),
  };
  const h = createCoreEventHandler(deps);
  return { h, calls, applied, send: (e: CoreEvent) => h.handle(e) };
}

describe('core events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('applies a burst of ten threadsChanged twice: at once, then at the flush', () => {
    const { send, applied } = setup();
    for (let i = 1; i <= 10; i++) {
      send({ type: 'threadsChanged', threadIds: [i] });
      vi.advanceTimersByTime(10);
    }
    expect(applied).toEqual([[false, [1]]]);
    vi.advanceTimersByTime(50);
    expect(applied).toEqual([[false, [1]], [false, [2, 3, 4, 5, 6, 7, 8, 9, 10]]]);
    vi.advanceTimersByTime(150); // finds nothing and closes the burst
    send({ type: 'threadsChanged', threadIds: [11] });
    expect(applied.length).toBe(3);
    expect(applied[2]).toEqual([false, [11]]);
  });

  it('turns a burst with an empty list into a full invalidation', () => {
    const { send, applied } = setup();
    send({ type: 'threadsChanged', threadIds: [1] });
    send({ type: 'threadsChanged', threadIds: [2] });
    send({ type: 'threadsChanged', threadIds: [] });
    vi.advanceTimersByTime(150);
    expect(applied[1]).toEqual([true, [2]]);
  });

  it('logs each new sync phase once and reads the status once per 250 ms', () => {
    const { send, calls } = setup();
    for (let i = 0; i < 30; i++) send({ type: 'syncProgress', accountId: i < 15 ? 1 : 2, phase: 'initial', done: i, total: null });
    send({ type: 'syncProgress', accountId: 1, phase: 'weird', done: 0, total: null });
    vi.advanceTimersByTime(250);
    expect(calls).toEqual([
      'log me@x.example: copying the last 30 days.',
      'log account 2: copying the last 30 days.',
      'log me@x.example: weird.',
      'refresh',
    ]);
  });

  it('reloads on sign-in and reports sends and errors in their words', () => {
    const { send, calls } = setup();
    send({ type: 'syncProgress', accountId: 1, phase: 'signed_in', done: 0, total: null });
    send({ type: 'sendState', draftId: 4, state: 'sent', error: null });
    send({ type: 'sendState', draftId: 5, state: 'failed', error: null });
    send({ type: 'sendState', draftId: 6, state: 'uncertain', error: null });
    send({ type: 'sendState', draftId: 7, state: 'scheduled', error: null });
    send({ type: 'error', message: 'outbox: boom' });
    send({ type: 'labelsChanged', accountId: 1 });
    expect(calls).toEqual([
      'reload',
      'sent 4',
      'toast Sent.',
      'failed 5',
      'error Sending failed: no reason given. Press Ctrl+Enter to try again.',
      'uncertain 6',
      'error Gmail did not confirm the message. It may have gone out. Press Ctrl+K, then Send again or Discard.',
      'error outbox: boom',
      'labels',
    ]);
    vi.advanceTimersByTime(250);
    expect(calls.slice(-1)).toEqual(['refresh']);
  });

  // No timer of the page's own reads the status: each event that may change it reads it once, 250 ms
  // later, and a quiet core is never asked.
  it('reads the sync status after the events that change it, and at no other time', () => {
    const { send, calls } = setup();
    vi.advanceTimersByTime(120_000);
    expect(calls).toEqual([]);
    const changes: CoreEvent[] = [
      { type: 'statusChanged' },
      { type: 'sendState', draftId: 7, state: 'scheduled', error: null },
      { type: 'sendState', draftId: 7, state: 'cancelled', error: null },
      { type: 'error', message: 'Sync failed: offline' },
      { type: 'syncProgress', accountId: 1, phase: 'idle', done: 3, total: 3 },
    ];
    for (const e of changes) {
      calls.length = 0;
      send(e);
      send(e);
      vi.advanceTimersByTime(250);
      expect(calls.filter((c) => c === 'refresh'), e.type).toEqual(['refresh']);
    }
    calls.length = 0;
    send({ type: 'threadsChanged', threadIds: [1] });
    send({ type: 'labelsChanged', accountId: 1 });
    vi.advanceTimersByTime(120_000);
    expect(calls).toEqual(['labels']);
  });
});
