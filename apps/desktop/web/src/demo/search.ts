// The demo's answers to what the core's search answers: keyword search in the query language, a
// search "by meaning" over related words, more like this, and saved searches.
import type { SearchHit, SearchResults, ThreadRow } from '../shared/ipc/types';
import { type Commands, type Mailbox, SCAN_CAP } from './mailbox';
import { relatedWords } from './query';

const SEMANTIC_DELAY_MS = 180;

const hit = (row: ThreadRow, score: number): SearchHit =>
  ({ thread: row, messageId: row.id * 10, highlight: row.snippet, score });

function search(m: Mailbox, query: string, limit: number, accountId: number | null): SearchResults {
  const t0 = performance.now();
  const hits: SearchHit[] = [];
  if (String(query ?? '').trim() !== '') {
    for (let p = 0, n = m.total(); p < n && hits.length < limit; p++) {
      const row = m.rowAt(p);
      if (m.inSelection(row, accountId) && !m.trashed(row.id) && m.queryMatches(query, row)) {
        hits.push(hit(row, 1 / (hits.length + 1)));
      }
    }
  }
  return { query, hits, fromServer: false, tookMs: performance.now() - t0 };
}

function searchSemantic(m: Mailbox, query: string, limit: number, accountId: number | null): Promise<SearchResults> {
  const related = relatedWords(String(query ?? ''));
  const hits: SearchHit[] = [];
  if (related.length > 0) {
    for (let p = 0, n = Math.min(m.total(), SCAN_CAP); p < n && hits.length < limit; p++) {
      const row = m.rowAt(p);
      if (!m.inSelection(row, accountId) || m.queryMatches(query, row)) continue;
      const text = `${row.subject} ${row.snippet}`.toLowerCase();
      if (related.some((w) => text.includes(w))) hits.push(hit(row, 0.5));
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

export function searchCommands(m: Mailbox): Commands {
  const acc = (a: { accountId?: number | null }) => a.accountId ?? null;
  return {
    search: (a) => search(m, a.query, a.limit, acc(a)),
    search_semantic: (a) => searchSemantic(m, a.query, a.limit, acc(a)),
    search_server: (a) => ({ query: a.query, hits: [], fromServer: true, tookMs: 0 }),
    more_like_this: (a) => moreLikeThis(m, a.messageId, a.limit),
    list_saved_searches: () => [],
    save_saved_search: (a) => ({ ...a.search, id: a.search?.id ? a.search.id : m.take() }),
    delete_saved_search: () => null,
  };
}
