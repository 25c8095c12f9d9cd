// The demo core's query language: field:value tokens, all of which must match.
import type { ThreadRow } from '../shared/ipc/types';

export interface QueryRow {
  row: ThreadRow;
  labels: string[];
  accountEmail: string;
}

type Matcher = (q: QueryRow) => boolean;

const TOKEN = /(?:(\w+):)?("[^"]*"|\S+)/g;

const has = (text: string, value: string) => text.toLowerCase().includes(value);

function tokenMatcher(field: string | undefined, value: string): Matcher {
  switch (field) {
    case 'from':
      return ({ row }) => has(row.senderName, value) || has(row.senderEmail, value);
    case 'to':
      return ({ accountEmail }) => value === 'me' || has(accountEmail, value);
    case 'subject':
      return ({ row }) => has(row.subject, value);
    case 'is':
      if (value === 'unread') return ({ row }) => row.unread;
      if (value === 'read') return ({ row }) => !row.unread;
      return () => true;
    case 'has':
      return value === 'attachment' ? ({ row }) => row.hasAttachments : () => true;
    case 'label':
      return ({ labels }) => labels.some((l) => l.toLowerCase() === value);
    case 'before':
    case 'after': {
      const t = Date.parse(value.replace(/\//g, '-'));
      if (Number.isNaN(t)) return () => true;
      return field === 'before' ? ({ row }) => row.lastDate < t : ({ row }) => row.lastDate >= t;
    }
    default:
      return ({ row }) => has(row.subject, value) || has(row.senderName, value) || has(row.snippet, value);
  }
}

export function compileQuery(query: string): Matcher {
  const matchers: Matcher[] = [];
  for (const m of query.matchAll(TOKEN)) {
    const field = m[1]?.toLowerCase();
    const value = m[2].replace(/"/g, '').toLowerCase();
    matchers.push(tokenMatcher(field, value));
  }
  return (q) => matchers.every((f) => f(q));
}

/** A word of the query's free text (no field, or `subject:`), at its place in the query. */
export interface TextWord {
  word: string;
  /** Where the word stands in the query, and its length there, as typed. */
  start: number;
  length: number;
  /** The query's last word, still being typed: it matches as a prefix. */
  prefix: boolean;
}

const WORD = /[\p{L}\p{N}]+/gu;

/** The words that search looks for in the text of mail, lower-cased, with their offsets in the query. */
export function textWords(query: string): TextWord[] {
  const out: TextWord[] = [];
  for (const m of query.matchAll(TOKEN)) {
    const field = m[1]?.toLowerCase();
    if (field !== undefined && field !== 'subject') continue;
    const at = m.index + m[0].length - m[2].length;
    for (const w of m[2].matchAll(WORD)) out.push({ word: w[0].toLowerCase(), start: at + w.index, length: w[0].length, prefix: false });
  }
  const last = out[out.length - 1];
  if (last && !/\s$/.test(query)) last.prefix = true;
  return out;
}

const TOPIC_GROUPS = [
  ['flight', 'trip', 'travel', 'airline', 'booking', 'lisbon', 'ticket', 'train'],
  ['invoice', 'receipt', 'payment', 'order', 'paid', 'total', 'money'],
  ['meeting', 'call', 'invite', 'calendar', 'thursday', 'planning', 'review'],
  ['security', 'password', 'sign-in', 'account', 'login'],
  ['reading', 'essay', 'newsletter', 'garden', 'plant'],
];

/** Every word of each topic group that has a word starting with one of the query's words. */
export function relatedWords(query: string): string[] {
  const words = query.toLowerCase().split(/\W+/).filter(Boolean);
  const out = new Set<string>();
  for (const group of TOPIC_GROUPS) {
    if (group.some((g) => words.some((w) => g.startsWith(w)))) group.forEach((g) => out.add(g));
  }
  return [...out];
}
