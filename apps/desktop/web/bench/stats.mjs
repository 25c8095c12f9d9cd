// Figures the page's bench scripts print.

/** Nearest-rank percentile (p in 0..1) of the samples, as the core's latency report computes it. */
export function pct(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.max(0, Math.ceil(p * s.length) - 1)];
}
