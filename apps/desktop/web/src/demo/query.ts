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
