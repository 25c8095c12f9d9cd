// The demo's answers to what the core's search answers: keyword search in the query language with
// its words marked and its typos corrected, a search "by meaning" over related words, more like
// this, and saved searches.
import type { SavedSearch, SearchHit, SearchResults, ThreadRow } from '../shared/ipc/types';
import { type Commands, type Mailbox, SCAN_CAP, fail } from './mailbox';
import { relatedWords, type TextWord, textWords } from './query';
import { escapeHtml, sampleWords } from './sample';

const SEMANTIC_DELAY_MS = 180;

interface Term { word: string; prefix: boolean }

const WORD = /[\p{L}\p{N}]+/gu;

/**
 * The text with every word that holds one of the terms in a mark element, everything else escaped:
 * mark elements are the only markup in the answer. Null when no word matches.
 */
export function markWords(text: string, terms: readonly Term[]): string | null {
  let out = '';
  let from = 0;
  for (const m of text.matchAll(WORD)) {
    const w = m[0].toLowerCase();
    if (!terms.some((t) => w.includes(t.word))) continue;
    out += `${escapeHtml(text.slice(from, m.index))}<mark>${escapeHtml(m[0])}</mark>`;
    from = m.index + m[0].length;
  }
  return from === 0 ? null : out + escapeHtml(text.slice(from));
}

/** The fragment of a hit: its snippet when a term is in it, else its subject when a term is there, else the snippet. */
function highlight(row: ThreadRow, terms: readonly Term[]): string {
  return markWords(row.snippet, terms) ?? markWords(row.subject, terms) ?? escapeHtml(row.snippet);
}

const hit = (row: ThreadRow, score: number, terms: readonly Term[] = []): SearchHit =>
  ({ thread: row, messageId: row.id * 10, highlight: highlight(row, terms), score });

/** The optimal string alignment distance of two words (an adjacent transposition costs 1). */
export function osa(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  const d = Array.from({ length: x.length + 1 }, (_, i) => [i, ...new Array(y.length).fill(0)]);
  for (let j = 1; j <= y.length; j++) d[0][j] = j;
  for (let i = 1; i <= x.length; i++) {
    for (let j = 1; j <= y.length; j++) {
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
      if (i > 1 && j > 1 && x[i - 1] === y[j - 2] && x[i - 2] === y[j - 1]) d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[x.length][y.length];
}

/**
 * The closest word of the vocabulary to a word that is not in it: at most 1 edit away for words of
 * 3 or 4 characters, 2 for longer ones; a word still being typed is compared with the vocabulary
 * words' beginnings. Null when the word is known, too short, holds a digit, or nothing is close.
 */
export function correctWord(word: string, prefix: boolean, vocabulary: readonly string[]): string | null {
  const n = [...word].length;
  if (n < 3 || /\p{N}/u.test(word) || vocabulary.some((v) => v.includes(word))) return null;
  const bound = n <= 4 ? 1 : 2;
  let best: string | null = null;
  let bestD = bound + 1;
  for (const v of vocabulary) {
    const chars = [...v];
    const d = prefix
      ? Math.min(...[n - 1, n, n + 1].map((k) => osa(word, chars.slice(0, k).join(''))))
      : Math.abs(chars.length - n) > bound ? bestD : osa(word, v);
    if (d >= 1 && d < bestD) {
      best = v;
      bestD = d;
    }
  }
  return best;
}

/** The query with each corrected word in place of the word as typed, lower-cased; null when nothing changed. */
function correctedQuery(query: string, words: readonly TextWord[], vocabulary: readonly string[]): string | null {
  let out = '';
  let from = 0;
  for (const w of words) {
    const fix = correctWord(w.word, w.prefix, vocabulary);
    if (fix === null) continue;
    out += query.slice(from, w.start) + fix;
    from = w.start + w.length;
  }
  return from === 0 ? null : (out + query.slice(from)).toLowerCase();
}

function keywordHits(m: Mailbox, query: string, limit: number, accountId: number | null, terms: readonly Term[]): SearchHit[] {
  const hits: SearchHit[] = [];
  if (query.trim() === '') return hits;
  for (let p = 0, n = m.total(); p < n && hits.length < limit; p++) {
    const row = m.rowAt(p);
    if (m.inSelection(row, accountId) && !m.trashed(row.id) && m.queryMatches(query, row)) {
      hits.push(hit(row, 1 / (hits.length + 1), terms));
    }
  }
  return hits;
}

// Like the core, a query that finds almost nothing is tried again with its misspelt words
// corrected; the first attempt's hits come first.
function search(m: Mailbox, vocabulary: () => readonly string[], query: string, limit: number, accountId: number | null): SearchResults {
  const t0 = performance.now();
  const q = String(query ?? '');
  const words = textWords(q);
  const hits = keywordHits(m, q, limit, accountId, words);
  const answer: SearchResults = { query, hits, fromServer: false, tookMs: 0 };
  if (hits.length <= 2 && words.length > 0) {
    const fixed = correctedQuery(q, words, vocabulary());
    if (fixed !== null) {
      const shown = new Set(hits.map((h) => h.thread.id));
      for (const h of keywordHits(m, fixed, limit, accountId, textWords(fixed))) {
        if (hits.length >= limit) break;
        if (!shown.has(h.thread.id)) hits.push({ ...h, corrected: true });
      }
      answer.correctedQuery = fixed;
    }
  }
  answer.tookMs = performance.now() - t0;
  return answer;
}

function searchSemantic(m: Mailbox, query: string, limit: number, accountId: number | null): Promise<SearchResults> {
  const related = relatedWords(String(query ?? ''));
  const terms = related.map((word) => ({ word, prefix: false }));
  const hits: SearchHit[] = [];
  if (related.length > 0) {
    for (let p = 0, n = Math.min(m.total(), SCAN_CAP); p < n && hits.length < limit; p++) {
      const row = m.rowAt(p);
      if (!m.inSelection(row, accountId) || m.queryMatches(query, row)) continue;
      const text = `${row.subject} ${row.snippet}`.toLowerCase();
      if (related.some((w) => text.includes(w))) hits.push(hit(row, 0.5, terms));
    }
  }
  const answer: SearchResults = { query, hits, fromServer: false, tookMs: 0 };
  return new Promise((resolve) => setTimeout(() => resolve(answer), SEMANTIC_DELAY_MS));
}

function moreLikeThis(m: Mailbox, messageId: number, limit: number): SearchResults {
  const base = m.rowOfMessage(messageId, 'not found: message');
  const hits: SearchHit[] = [];
  for (let p = 0, n = Math.min(m.total(), SCAN_CAP); p < n && hits.length < limit; p++) {
    const row = m.rowAt(p);
    if (row.id !== base.id && (row.senderEmail === base.senderEmail || row.subject === base.subject)) hits.push(hit(row, 0.5));
  }
  return { query: `More like: ${base.subject}`, hits, fromServer: false, tookMs: 0 };
}

/** Saved searches, kept as the core keeps them: trimmed, listed by name, then id. */
function savedSearches(m: Mailbox): Commands {
  let list: SavedSearch[] = [];
  return {
    list_saved_searches: () =>
      [...list].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.id - b.id)).map((s) => ({ ...s })),
    save_saved_search: (a) => {
      const s = a.search ?? {};
      const name = String(s.name ?? '').trim();
      const query = String(s.query ?? '').trim();
      if (name === '' || query === '') fail('invalid input: saved search needs a name and a query');
      const id = Number(s.id ?? 0);
      if (id !== 0 && !list.some((x) => x.id === id)) fail(`not found: saved search ${id}`);
      const saved = { id: id === 0 ? m.take() : id, name, query };
      list = [...list.filter((x) => x.id !== saved.id), saved];
      return { ...saved };
    },
    delete_saved_search: (a) => {
      const id = Number(a.id);
      if (!list.some((x) => x.id === id)) fail(`not found: saved search ${id}`);
      list = list.filter((x) => x.id !== id);
      return null;
    },
  };
}

export function searchCommands(m: Mailbox): Commands {
  const acc = (a: { accountId?: number | null }) => a.accountId ?? null;
  let vocabulary: string[] | null = null;
  const words = () => (vocabulary ??= sampleWords());
  return {
    search: (a) => search(m, words, a.query, a.limit, acc(a)),
    search_semantic: (a) => searchSemantic(m, a.query, a.limit, acc(a)),
    search_server: (a) => ({ query: a.query, hits: [], fromServer: true, tookMs: 0 }),
    more_like_this: (a) => moreLikeThis(m, a.messageId, a.limit),
    ...savedSearches(m),
  };
}
