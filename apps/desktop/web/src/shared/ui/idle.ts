// Work that can wait for the browser to be idle.

/** Runs `callback` at the first idle moment (at most 1 s away), or after 250 ms where idle callbacks do not exist; answers a cancel. */
export function whenIdle(callback: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(() => callback(), { timeout: 1000 });
    return () => cancelIdleCallback(id);
  }
  const t = setTimeout(callback, 250);
  return () => clearTimeout(t);
}
