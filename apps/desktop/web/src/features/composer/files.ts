// Files attached from the chooser or dropped on the composer: the page never reads them, nor names
// them by path; it is told of each by the handle it attaches it with.

/** "12 KB": whole kilobytes, at least 1. */
export const sizeText = (bytes: number): string => `${Math.max(1, Math.round(bytes / 1024))} KB`;

const isChosen = (f: unknown): f is { handle: string } => {
  if (typeof f !== 'object' || f === null) return false;
  const o = f as Record<string, unknown>;
  return typeof o.handle === 'string' && o.handle !== '' && typeof o.filename === 'string';
};

/**
 * The handles of the files chosen or dropped (`{files: [{handle, filename, size}], error}`), or the
 * error reported: all of them or none.
 */
export function handlesOf(chosen: unknown): { handles: string[] } | { error: string } {
  const d = (typeof chosen === 'object' && chosen !== null ? chosen : {}) as Record<string, unknown>;
  if (typeof d.error === 'string' && d.error !== '') return { error: d.error };
  const files = Array.isArray(d.files) ? d.files : null;
  if (!files || !files.every(isChosen)) return { error: 'the files came without their handles' };
  return { handles: files.map((f) => f.handle) };
}
