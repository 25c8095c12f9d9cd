// Waiting, in tests, for the work the page has already started, never for a span of wall-clock time.
import { act } from 'react';
import { vi } from 'vitest';

/**
 * Lets the promises already pending and the zero-delay timers they queue run. Under fake timers it
 * advances them by `ms` instead (real timers take no span: a test waits for the event, not the clock).
 * Where the file renders React (its testRoot), the wait runs inside act so that updates are applied.
 */
export async function settle(ms = 0): Promise<void> {
  const wait = async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else if (ms !== 0) throw new Error('settle(ms) needs fake timers: wait for what proves the change instead');
    else await new Promise((r) => setTimeout(r, 0));
  };
  if ((globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT) await act(wait);
  else await wait();
}
