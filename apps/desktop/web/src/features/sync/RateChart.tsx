// An account's use of its request allowance over the last minute, polled once a second, and the
// time its pending message text is expected to be in.
import { useEffect, useState } from 'react';
import { ipc } from '../../shared/ipc/client';
import type { AccountSyncStatus } from '../../shared/ipc/types';
import { estimateEta } from '../../shared/format/syncLines';
import { takeSyncStatus } from '../../shared/state/sync';

export const RATE_POLL_MS = 1000;
export const RATE_SAMPLES = 60;

const yOf = (units: number, limit: number) => 20 - Math.min(1, limit > 0 ? units / limit : units > 0 ? 1 : 0) * 17;

/** The past line's 60 points, the newest at x 360; before the oldest sample its value repeats (0 with none). */
export function pastPoints(samples: readonly number[], limit: number): string {
  const pad = RATE_SAMPLES - samples.length;
  return Array.from({ length: RATE_SAMPLES }, (_, i) => {
    const units = i < pad ? (samples[0] ?? 0) : samples[i - pad];
    return `${((i / (RATE_SAMPLES - 1)) * 360).toFixed(1)},${yOf(units, limit).toFixed(1)}`;
  }).join(' ');
}

export function RateChartView({ entry, samples, now }: { entry: AccountSyncStatus | null; samples: readonly number[]; now: number }) {
  const quota = entry?.quota;
  if (!entry || !quota) return null;
  const eta = estimateEta(entry.bodiesPending ?? 0, quota.used, now);
  const label = `Rate allowance: ${quota.used} of ${quota.limit} units used in the last minute.` +
    (eta ? ` Done in about ${eta.n} ${eta.unit}.` : '');
  const y = yOf(quota.used, quota.limit).toFixed(1);
  return (
    <div className="allow" role="group" aria-label={label}>
      <div className="g">
        <span>Rate allowance</span>
        <svg viewBox="0 0 600 22" preserveAspectRatio="none" aria-hidden="true">
          <line className="limit" x1="0" y1="3" x2="600" y2="3" />
          <polyline className="past" points={pastPoints(samples, quota.limit)} />
          <line className="nowmark" x1="360" y1="0" x2="360" y2="22" />
          {eta ? (
            <>
              <line className="ahead" x1="360" y1={y} x2="594" y2={y} />
              <line className="end" x1="596" y1="0" x2="596" y2="22" />
            </>
          ) : null}
        </svg>
      </div>
      <div className="eta" aria-hidden="true">
        ETA
        <span className="hh">{eta ? `~${eta.hour}` : ''}</span>
        <span className="mm">{eta ? eta.rest : '—'}</span>
        <b className="num">{eta ? eta.n : ''}</b>
        <span className="unit">{eta ? `${eta.unit} left` : ''}</span>
      </div>
    </div>
  );
}

/**
 * Asks `sync_status` now and every second while mounted, and hands each answer to the page's sync status
 * (the sheet's time of the last check); a failed or late answer changes nothing.
 */
export function RateChart({ accountId }: { accountId: number }) {
  const [state, setState] = useState<{ entry: AccountSyncStatus | null; samples: number[] }>({ entry: null, samples: [] });
  useEffect(() => {
    let live = true;
    const poll = () => ipc.syncStatus().then((s) => {
      if (!live) return;
      takeSyncStatus(s);
      const entry = s.accounts.find((a) => a.accountId === accountId) ?? null;
      setState((cur) => ({
        entry,
        samples: entry?.quota ? [...cur.samples, entry.quota.used].slice(-RATE_SAMPLES) : cur.samples,
      }));
    }, () => {});
    void poll();
    const timer = setInterval(poll, RATE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [accountId]);
  return <RateChartView entry={state.entry} samples={state.samples} now={Date.now()} />;
}
