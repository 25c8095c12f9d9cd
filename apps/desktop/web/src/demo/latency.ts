// The demo's answers to what the core's latency module answers: samples kept in memory, and the
// report of their buckets and percentiles.
import type { LatencyBucket, LatencyReport } from '../shared/ipc/types';
import type { Commands } from './mailbox';

export function bucketOf(ms: unknown): LatencyBucket {
  if (typeof ms !== 'number' || Number.isNaN(ms)) return 'terrible';
  if (ms < 50) return 'fast';
  if (ms < 100) return 'ok';
  if (ms < 300) return 'slow';
  return 'terrible';
}

function report(samples: [string, number][]): LatencyReport {
  const total = samples.length;
  const names: LatencyBucket[] = ['fast', 'ok', 'slow', 'terrible'];
  const counts = new Map<LatencyBucket, number>(names.map((b) => [b, 0]));
  const by = new Map<string, number[]>();
  for (const [interaction, ms] of samples) {
    const b = bucketOf(ms);
    counts.set(b, counts.get(b)! + 1);
    if (!by.has(interaction)) by.set(interaction, []);
    by.get(interaction)!.push(ms);
  }
  const pct = (sorted: number[], p: number) => sorted[Math.max(Math.ceil((p / 100) * sorted.length), 1) - 1];
  return {
    total,
    buckets: names.map((bucket) => ({ bucket, count: counts.get(bucket)!, share: total ? counts.get(bucket)! / total : 0 })),
    interactions: [...by].map(([interaction, list]) => {
      const sorted = [...list].sort((a, b) => a - b);
      return { interaction, count: list.length, p50Ms: pct(sorted, 50), p95Ms: pct(sorted, 95) };
    }),
  };
}

export function latencyCommands(): Commands {
  const samples: [string, number][] = [];
  return {
    record_latencies: (a) => {
      for (const [interaction, ms] of a.samples ?? []) samples.push([interaction, ms]);
      return null;
    },
    record_latency: (a) => {
      samples.push([a.interaction, a.ms]);
      return bucketOf(a.ms);
    },
    latency_report: () => report(samples),
  };
}
