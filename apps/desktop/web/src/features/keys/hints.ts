// The key hints of the footer: four commands for the current context, chosen from fixed defaults and
// from the keys the user pressed there in the last 14 days (stored under `hints.usage`).
//
//   const usage = createHintUsage({ read, write });
//   usage.record('list', 'select');          // counted; the table is written within 2 s
//   await usage.load();                      // stored counts merged in (once per page)
//   rankHints('list', usage.table(), Date.now());   // ['select', 'archive', 'open', 'reply']
import { type Command, commandById, displayKey, firesWhileTyping } from '../../shared/commands/registry';

export type HintContext = 'list' | 'thread' | 'composer' | 'search';
export const HINT_CONTEXTS: readonly HintContext[] = ['list', 'thread', 'composer', 'search'];

/** context → command id → day number (decimal string) → count. */
export type HintUsage = Record<string, Record<string, Record<string, number>>>;

export const DAY_MS = 86_400_000;
export const RECENT_DAYS = 14;
export const HINT_SAVE_MS = 2_000;
const DEFAULT_SCORE = 5;
const SHOWN = 4;

interface ContextRules {
  defaults: readonly string[];
  never: readonly string[];
  typing: boolean;
}

const CONTEXTS: Record<HintContext, ContextRules> = {
  list: {
    defaults: ['archive', 'open', 'reply', 'palette', 'search', 'compose', 'snooze'],
    never: ['next', 'prev', 'next-message', 'prev-message', 'images', 'images-always'],
    typing: false,
  },
  thread: {
    defaults: ['reply', 'archive', 'next', 'prev', 'back', 'reply-all', 'forward', 'snooze'],
    never: ['open'],
    typing: false,
  },
  composer: { defaults: ['send', 'send-later', 'snippet', 'back', 'attach', 'cc'], never: [], typing: true },
  search: { defaults: ['back', 'palette'], never: [], typing: true },
};

const COMPOSER_ONLY = new Set(['send', 'send-later', 'cc', 'bcc', 'attach', 'snippet']);

const SHORT_LABELS: Record<string, string> = {
  open: 'Open', back: 'Back', next: 'Next', prev: 'Previous', palette: 'Commands', compose: 'Compose',
  snippet: 'Snippet', attach: 'Attach', cc: 'Cc', 'next-message': 'Next message', 'prev-message': 'Earlier message',
};

export const dayNumber = (ms: number): number => Math.floor(ms / DAY_MS);

/** The footer's context, first match winning; null while an overlay is open. */
export function hintContext(s: { overlay: boolean; composer: boolean; thread: boolean; searchFocused: boolean }): HintContext | null {
  if (s.overlay) return null;
  if (s.composer) return 'composer';
  if (s.thread) return 'thread';
  if (s.searchFocused) return 'search';
  return 'list';
}

/** The key of a command shown in a context: its first key, or in a typing context its first key that fires while typing. */
export function usableKey(c: Command, context: HintContext): string | null {
  if (!CONTEXTS[context].typing) return c.keys[0] ?? null;
  return c.keys.find((k) => firesWhileTyping(k, c)) ?? null;
}

export const hintLabel = (c: Command): string => SHORT_LABELS[c.id] ?? c.title;

/** The ids of at most four commands for the context: defaults score 5, plus the uses of the last 14 days. */
export function rankHints(context: HintContext, usage: HintUsage, now: number): string[] {
  const rules = CONTEXTS[context];
  const used = usage[context] ?? {};
  const candidates = [...rules.defaults, ...Object.keys(used).filter((id) => !rules.defaults.includes(id))];
  const since = dayNumber(now) - RECENT_DAYS;
  const scored: { id: string; score: number }[] = [];
  for (const id of candidates) {
    const c = commandById(id);
    if (!c || rules.never.includes(id) || (COMPOSER_ONLY.has(id) && context !== 'composer')) continue;
    if (usableKey(c, context) === null) continue;
    let score = rules.defaults.includes(id) ? DEFAULT_SCORE : 0;
    for (const [day, n] of Object.entries(used[id] ?? {})) if (Number(day) > since) score += n;
    scored.push({ id, score });
  }
  // Array.prototype.sort is stable: equal scores keep their candidate order.
  return scored.sort((a, b) => b.score - a.score).slice(0, SHOWN).map((s) => s.id);
}

/** A footer entry: the display form of the command's key usable in the context and its short label; null without such a key. */
export function hintItem(id: string, context: HintContext): { id: string; key: string; label: string } | null {
  const c = commandById(id);
  const key = c ? usableKey(c, context) : null;
  return c && key ? { id, key: displayKey(key), label: hintLabel(c) } : null;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** Adds the recent, well-formed counts of `from` into `into`; everything else is dropped. */
function mergeUsage(into: HintUsage, from: unknown, now: number): void {
  if (!isObject(from)) return;
  const since = dayNumber(now) - RECENT_DAYS;
  for (const context of HINT_CONTEXTS) {
    const byId = from[context];
    if (!isObject(byId)) continue;
    for (const [id, days] of Object.entries(byId)) {
      if (!isObject(days)) continue;
      for (const [day, n] of Object.entries(days)) {
        if (!Number.isInteger(n) || (n as number) <= 0 || !/^-?\d+$/.test(day) || Number(day) <= since) continue;
        const slot = ((into[context] ??= {})[id] ??= {});
        slot[day] = (slot[day] ?? 0) + (n as number);
      }
    }
  }
}

export interface HintIo {
  read(): Promise<unknown>;
  write(usage: HintUsage): Promise<unknown>;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
}

export function createHintUsage(io: HintIo, opts: { now?: () => number; timers?: Timers } = {}) {
  const now = opts.now ?? Date.now;
  const timers = opts.timers ?? { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms) };
  let table: HintUsage = {};
  let loading: Promise<void> | null = null;
  let pending = false;

  /** Reads the stored counts once and merges them with those counted since; a failed read counts as none. */
  const load = (): Promise<void> => (loading ??= io.read().catch(() => null).then((stored) => {
    const next: HintUsage = {};
    mergeUsage(next, stored, now());
    mergeUsage(next, table, now());
    table = next;
  }));

  return {
    load,
    table: () => table,
    /** Counts one use of a command in a context; the table is written at most once every 2 s. */
    record(context: HintContext, id: string): void {
      const today = dayNumber(now());
      const days = ((table[context] ??= {})[id] ??= {});
      days[today] = (days[today] ?? 0) + 1;
      for (const day of Object.keys(days)) if (Number(day) <= today - RECENT_DAYS) delete days[day];
      if (pending) return;
      pending = true;
      timers.setTimeout(() => {
        pending = false;
        // The stored history comes in before the first write, so a footer never shown cannot erase it.
        void load().then(() => io.write(table)).catch(() => {});
      }, HINT_SAVE_MS);
    },
  };
}
