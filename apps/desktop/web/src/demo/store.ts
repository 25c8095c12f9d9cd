// The demo's answers to what the core's store answers: thread lists and counts, opened threads and
// message bodies, labels, storage figures and settings.
import type { Cursor, Page, ThreadCount, ThreadDetail, ThreadRow, View } from '../shared/ipc/types';
import { type Commands, DRAFT_BASE, type Mailbox, fail } from './mailbox';
import { SPLIT_ORDER, STORAGE_FIGURES, accountLabels, generatedRow, plainDocument, threadMessages } from './sample';

const UNREAD_SCAN = 200;

function listThreads(m: Mailbox, view: View, cursor: Cursor | null, limit: number, accountId: number | null): Page {
  if (view.kind === 'drafts') {
    const items = [...m.drafts.values()]
      .filter((e) => e.draft.state === 'draft' && m.isLive(e.draft.accountId) && (accountId == null || e.draft.accountId === accountId))
      .map((e) => m.draftRow(e.draft));
    return { items, nextCursor: null };
  }
  const lim = Math.min(Math.max(Math.floor(Number(limit) || 0), 1), 500);
  const now = Date.now();
  const total = m.total();
  let p = 0;
  if (cursor) {
    const at = m.positionOf(cursor.threadId);
    p = at < 0 ? 0 : at + 1;
  }
  const items: ThreadRow[] = [];
  for (; p < total && items.length < lim; p++) {
    if (m.skippable(view, p)) continue;
    const row = m.rowAt(p);
    if (m.inSelection(row, accountId) && m.viewMatches(view, row, now)) items.push(row);
  }
  const last = items[items.length - 1];
  return { items, nextCursor: p < total && last ? { lastDate: last.lastDate, threadId: last.id } : null };
}

/** Whether a generated row, as the tallies counted it, belongs to the inbox or a built-in split. */
function generatedMatched(view: View, plain: ThreadRow) {
  return view.kind === 'inbox' || (view.kind === 'split' && plain.splitId === view.id);
}

// The inbox and the built-in splits are counted from the tallies, corrected by the threads the
// user changed; any other view is walked.
function threadCount(m: Mailbox, view: View, accountId: number | null): ThreadCount {
  const now = Date.now();
  const builtinIndex = view.kind === 'split' ? SPLIT_ORDER.indexOf(view.id as (typeof SPLIT_ORDER)[number]) : -1;
  const split = view.kind === 'split' ? m.splits.find((s) => s.id === view.id) : undefined;
  const fast = view.kind === 'inbox' || (builtinIndex >= 0 && !split?.query);
  const matches = (row: ThreadRow) => m.inSelection(row, accountId) && m.viewMatches(view, row, now);
  if (!fast) {
    let total = 0;
    let unread = 0;
    for (let p = 0, n = m.total(); p < n; p++) {
      if (m.skippable(view, p)) continue;
      const row = m.rowAt(p);
      if (matches(row)) {
        total++;
        if (row.unread) unread++;
      }
    }
    return { total, unread };
  }
  let total = 0;
  for (const a of m.liveAccounts()) {
    if (accountId != null && a.id !== accountId) continue;
    const t = m.tallies[a.id - 1];
    total += builtinIndex >= 0 ? t[builtinIndex] : t.reduce((x, y) => x + y, 0);
  }
  for (const id of m.changes.keys()) {
    if (!Number.isInteger(id) || id < 1 || id > m.size) continue;
    const plain = generatedRow(id - 1);
    if (matches(m.withChanges(plain))) total++;
    if (m.inSelection(plain, accountId) && generatedMatched(view, plain)) total--;
  }
  for (const r of m.sent) if (matches(m.withChanges(r))) total++;
  let unread = 0;
  for (let p = 0, n = Math.min(m.total(), UNREAD_SCAN); p < n; p++) {
    const row = m.rowAt(p);
    if (row.unread && matches(row)) unread++;
  }
  return { total: Math.max(total, 0), unread };
}

function getThread(m: Mailbox, threadId: number): ThreadDetail {
  if (threadId > DRAFT_BASE) {
    const e = m.drafts.get(threadId - DRAFT_BASE);
    if (!e) fail('not found: thread');
    const d = e!.draft;
    return { thread: m.draftRow(d), messages: [], body: { messageId: 0, html: plainDocument(d.bodyText), hadRemoteContent: false } };
  }
  const row = m.rowById(threadId);
  if (!row) fail(`not found: thread ${threadId}`);
  const messages = threadMessages(row!, m.labelsOf(row!.id));
  const shown = messages.find((x) => x.unread) ?? messages[messages.length - 1];
  return { thread: row!, messages, body: m.bodyOf(row!, shown.id, false) };
}

export function storeCommands(m: Mailbox): Commands {
  const acc = (a: { accountId?: number | null }) => a.accountId ?? null;
  return {
    list_threads: (a) => listThreads(m, a.view, a.cursor ?? null, a.limit, acc(a)),
    thread_count: (a) => threadCount(m, a.view, acc(a)),
    thread_counts: (a) => (a.views as View[]).map((v) => threadCount(m, v, acc(a))),
    get_thread: (a) => getThread(m, Number(a.threadId)),
    get_message_body: (a) => {
      const row = m.rowOfMessage(a.messageId, `not found: message ${a.messageId}`);
      return m.bodyOf(row, Number(a.messageId), a.allowRemote === true);
    },
    list_labels: () => m.liveAccounts().flatMap((x) => accountLabels(x.id)),
    get_setting: (a) => m.settings[a.key] ?? null,
    get_settings: (a) => (a.keys as string[]).map((k) => m.settings[k] ?? null),
    set_setting: (a) => {
      m.settings[a.key] = a.value;
      m.saveSettings();
      return null;
    },
    storage: () => ({ ...STORAGE_FIGURES }),
    free_space: () => ({ ...STORAGE_FIGURES }),
    clear_attachments: () => ({ ...STORAGE_FIGURES }),
  };
}
