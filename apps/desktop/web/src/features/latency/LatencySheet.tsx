// "Latency.": how fast commands answered, from the core's report.

import { useEffect, useState } from 'react';
import { keyOf } from '../../shared/commands/registry';
import { ipc } from '../../shared/ipc/client';
import type { LatencyReport } from '../../shared/ipc/types';
import { SheetFrame } from '../../shared/ui/SheetFrame';

/** A share as a percentage to the nearest tenth, without trailing zeros. */
export function sharePercent(share: number): string {
  return String(Math.round(share * 1000) / 10);
}

const cap = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function LatencySheet({ onClose }: { onClose(): void }) {
  const [report, setReport] = useState<LatencyReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    ipc.latencyReport().then(r => { if (live) setReport(r); },
      e => { if (live) setError(`The report did not load: ${String(e)}. Press ${keyOf('latency')} to try again.`); });
    return () => { live = false; };
  }, []);
  return (
    <SheetFrame title="Latency." onClose={onClose}>
      <p className="muted">Keypress to the next painted frame. Fast is under 50 ms, ok under 100, slow under 300.</p>
      {error ? <p className="err">{error}</p> : null}
      {report ? (
        <>
          <h3>{report.total} interactions</h3>
          {report.buckets.map(b => (
            <div className="line" key={b.bucket}>
              <span className="k">{cap(b.bucket)}</span>
              <span className="v"><span className="num">{sharePercent(b.share)}</span>% <span className="muted">· {b.count}</span></span>
            </div>
          ))}
          {report.interactions.length > 0 ? (
            <>
              <h3>By command, median and 95th percentile</h3>
              {report.interactions.map(i => (
                <div className="line" key={i.interaction}>
                  <span className="k">{i.interaction}</span>
                  <span className="v muted">{i.p50Ms.toFixed(1)} ms · {i.p95Ms.toFixed(1)} ms · {i.count}</span>
                </div>
              ))}
            </>
          ) : null}
        </>
      ) : null}
    </SheetFrame>
  );
}
