// Fuzzy matching of typed text against row titles: each typed character takes its first occurrence
// after the previous one (no look-back), so a score costs one pass over the title.
//
//   fuzzyScore('ar', 'Archive');                  // 21.93: both letters at the start, in a run
//   fuzzyFilter(items, 'ar', (i) => i.title);     // matches only, best first, ties in given order

const WORD_BREAK = /[\s\-:./]/;

/** How well `query` matches `text`: −1 when it does not, 0 for an empty query, higher is better. */
export function fuzzyScore(query: string, text: string): number {
  const q = query.toLowerCase().replace(/\s+/g, '');
  if (q === '') return 0;
  const s = text.toLowerCase();
  let p = 0;
  let run = 0;
  let score = 0;
  for (const c of q) {
    const t = s.indexOf(c, p);
    if (t < 0) return -1;
    const wordStart = t === 0 || WORD_BREAK.test(s[t - 1]);
    run = t === p ? run + 1 : 0;
    score += 1 + (wordStart ? 8 : 0) + 4 * run - 0.2 * Math.min(t - p, 10);
    p = t + c.length;
  }
  return score - 0.01 * s.length;
}

/**
 * The items to show for `query`: all of them, in order, when it is blank; otherwise those scoring
 * 0 or more (a match whose gaps cost more than its letters earn is dropped too), best first.
 */
export function fuzzyFilter<T>(items: readonly T[], query: string, text: (item: T) => string): readonly T[] {
  if (query.trim() === '') return items;
  const scored: { item: T; score: number }[] = [];
  for (const item of items) {
    const score = fuzzyScore(query, text(item));
    if (score >= 0) scored.push({ item, score });
  }
  // Array.prototype.sort is stable: equal scores keep their given order.
  return scored.sort((a, b) => b.score - a.score).map((x) => x.item);
}
