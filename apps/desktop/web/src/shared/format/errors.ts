/** The text of a failure as it comes: the core rejects with plain text, the page's own code with an Error. */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
