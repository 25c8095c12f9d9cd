// Time from a command's input to the second painted frame after it ran, batched to the core.

import { ipc } from '../ipc/client';

export interface LatencySample {
  interaction: string;
  ms: number;
}

declare global {
  interface Window {
    __vlLatency: LatencySample[];
  }
}

/** Every sample since the page loaded, for outside tools. */
export const latencySamples: LatencySample[] = [];
if (typeof window !== 'undefined') window.__vlLatency = latencySamples;

export const FLUSH_MS = 2000;

type Sink = (samples: [string, number][]) => Promise<unknown>;
let sink: Sink = samples => ipc.recordLatencies(samples);
let pending: LatencySample[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

/** Where batches go (`record_latencies` unless replaced). */
export function setLatencySink(fn: Sink): void {
  sink = fn;
}

export function captureLatency(id: string, start: number): void {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const ms = Math.round((performance.now() - start) * 10) / 10;
    const s = { interaction: id, ms };
    latencySamples.push(s);
    pending.push(s);
    if (timer === null) timer = setTimeout(flushLatencies, FLUSH_MS);
  }));
}

export function flushLatencies(): void {
  timer = null;
  const batch = pending;
  pending = [];
  if (batch.length === 0) return;
  // A lost batch is not worth a retry or a message.
  sink(batch.map(s => [s.interaction, s.ms])).catch(() => {});
}
