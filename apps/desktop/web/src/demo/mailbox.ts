// The demo's mail, as the core's store keeps it: generated sample threads, the user's changes to
// them, the mail sent and the drafts written here, the splits, and the settings (in local storage).
// The command modules beside this file answer the page's commands from it.
import type { Draft, DraftInput, MessageBody, Split, ThreadRow, View } from '../shared/ipc/types';
import { DemoEventBus } from './bus';
import { compileQuery, type QueryRow } from './query';
import {
  SAMPLE_ACCOUNTS, accountOf, builtinSplits, generatedRow, messageBody, sampleAccount, splitIndexOf, threadMessages,
} from './sample';

export const SETTINGS_KEY = 'vl-demo-settings';
export const SENT_BASE = 10_000_000;
export const DRAFT_BASE = 20_000_000;
/** How far the walks that are not bounded by a page look. */
export const SCAN_CAP = 50_000;

// Command arguments arrive as JSON of any shape; each handler reads the keys of its command.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Args = Record<string, any>;
/** A module's commands by name. */
export type Commands = Record<string, (a: Args) => unknown>;

/** Fails a command with the error text the core would give. */
export const fail = (text: string): never => {
  throw text;
};

/** What the user changed on a thread; absent fields are as generated. */
export interface ThreadChange {
  inInbox?: boolean;
  unread?: boolean;
  snoozedUntil?: number | null;
  splitId?: string;
  trashed?: boolean;
  labels?: string[];
}

export interface DraftEntry { draft: Draft; input: DraftInput }

// The row of a thread that exists only here (a draft, a sent message): one message, read, outside the inbox.
export function oneMessageRow(
  r: Pick<ThreadRow, 'id' | 'accountId' | 'subject' | 'senderName' | 'senderEmail' | 'snippet' | 'lastDate'>,
): ThreadRow {
  return {
    ...r,
    messageCount: 1,
    unread: false,
    hasAttachments: false,
    splitId: 'people',
    snoozedUntil: null,
    inInbox: false,
    starred: false,
  };
}

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export class Mailbox {
  readonly changes = new Map<number, ThreadChange>();
  /** Sent messages, newest first. */
  sent: ThreadRow[] = [];
  readonly drafts = new Map<number, DraftEntry>();
  /** Files the user chose, by the handle the page attaches them with. */
  readonly chosen = new Map<string, { filename: string; size: number }>();
  /** Undo token to the action that undoes it. */
  readonly undoActions = new Map<string, () => void>();
  /** Senders whose remote images are always shown. */
  readonly remoteSenders = new Set<string>();
  splits: Split[] = builtinSplits();
  // No prototype: any text is a plain key, "__proto__" included.
  settings: Record<string, unknown> = Object.create(null);
  /** tallies[account - 1][split index]: generated threads per sample account and built-in split. */
  readonly tallies: number[][] = [new Array(6).fill(0), new Array(6).fill(0)];
  private counter = 1000;
  private queryCache = new Map<string, (q: QueryRow) => boolean>();

  constructor(readonly size: number, readonly bus: DemoEventBus) {
    for (let i = 0; i < size; i++) this.tallies[accountOf(i) - 1][splitIndexOf(i)]++;
    this.loadSettings();
  }

  /** A fresh number for ids and tokens. */
  take(): number {
    return this.counter++;
  }

  // ---- settings ----

  private loadSettings() {
    try {
      const raw = storage()?.getItem(SETTINGS_KEY);
      const parsed = raw ? JSON.parse(raw) : null;
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) this.settings = Object.assign(Object.create(null), parsed);
    } catch {
      this.settings = Object.create(null);
    }
  }

  saveSettings() {
    try {
      storage()?.setItem(SETTINGS_KEY, JSON.stringify(this.settings));
    } catch {
      // A full or missing storage only costs persistence.
    }
  }

  // ---- accounts and rows ----

  liveAccounts() {
    const removed = this.settings.removedAccounts;
    const ids = Array.isArray(removed) ? removed : [];
    return SAMPLE_ACCOUNTS.filter((a) => !ids.includes(a.id));
  }

  isLive(id: number) {
    return this.liveAccounts().some((a) => a.id === id);
  }

  inSelection(row: ThreadRow, accountId: number | null) {
    return this.isLive(row.accountId) && (accountId == null || row.accountId === accountId);
  }

  total() {
    return this.sent.length + this.size;
  }

  withChanges(row: ThreadRow): ThreadRow {
    const o = this.changes.get(row.id);
    if (!o) return row;
    const r = { ...row };
    if (o.inInbox !== undefined) r.inInbox = o.inInbox;
    if (o.unread !== undefined) r.unread = o.unread;
    if (o.snoozedUntil !== undefined) r.snoozedUntil = o.snoozedUntil;
    if (o.splitId !== undefined) r.splitId = o.splitId;
    return r;
  }

  /** The row at a position of the whole mailbox: sent mail first, then the generated threads. */
  rowAt(p: number): ThreadRow {
    const s = this.sent.length;
    return this.withChanges(p < s ? this.sent[p] : generatedRow(p - s));
  }

  private rawRowById(id: number): ThreadRow | null {
    if (id > SENT_BASE) {
      const k = id - SENT_BASE - 1;
      return k >= 0 && k < this.sent.length ? this.sent[this.sent.length - 1 - k] : null;
    }
    return Number.isInteger(id) && id >= 1 && id <= this.size ? generatedRow(id - 1) : null;
  }

  rowById(id: number): ThreadRow | null {
    const r = this.rawRowById(id);
    return r ? this.withChanges(r) : null;
  }

  positionOf(id: number): number {
    if (id > SENT_BASE) {
      const k = id - SENT_BASE - 1;
      return k >= 0 && k < this.sent.length ? this.sent.length - 1 - k : -1;
    }
    return Number.isInteger(id) && id >= 1 && id <= this.size ? this.sent.length + id - 1 : -1;
  }

  labelsOf(id: number): string[] {
    return this.changes.get(id)?.labels ?? [];
  }

  trashed(id: number): boolean {
    return this.changes.get(id)?.trashed === true;
  }

  queryMatches(query: string, row: ThreadRow) {
    let m = this.queryCache.get(query);
    if (!m) {
      m = compileQuery(query);
      this.queryCache.set(query, m);
    }
    return m({ row, labels: this.labelsOf(row.id), accountEmail: sampleAccount(row.accountId).email });
  }

  isOwnAddress(email: string) {
    return SAMPLE_ACCOUNTS.some((a) => a.email === email);
  }

  private inInbox(row: ThreadRow, now: number) {
    return (
      row.inInbox &&
      !this.trashed(row.id) &&
      (row.snoozedUntil == null || row.snoozedUntil <= now) &&
      !this.isOwnAddress(row.senderEmail)
    );
  }

  /** Whether a row belongs to a view, leaving the account selection aside. */
  viewMatches(view: View, row: ThreadRow, now: number): boolean {
    switch (view.kind) {
      case 'inbox':
        return this.inInbox(row, now);
      case 'split': {
        if (!this.inInbox(row, now)) return false;
        const split = this.splits.find((s) => s.id === view.id);
        if (split?.query) return row.splitId === view.id || this.queryMatches(split.query, row);
        const effective = this.splits.some((s) => s.id === row.splitId) ? row.splitId : 'people';
        return effective === view.id;
      }
      case 'label':
        return !this.trashed(row.id) && this.labelsOf(row.id).includes(view.id);
      case 'snoozed':
        return row.snoozedUntil != null && row.snoozedUntil > now;
      case 'sent':
        return this.isOwnAddress(row.senderEmail);
      case 'search':
        return !this.trashed(row.id) && this.queryMatches(view.query, row);
      default:
        return false;
    }
  }

  /**
   * Whether a walk of `view` may pass position `p` without computing its row: views that no
   * generated thread enters unless the user changed it.
   */
  skippable(view: View, p: number) {
    const s = this.sent.length;
    const onlyChanged = view.kind === 'sent' || view.kind === 'snoozed' || view.kind === 'label';
    return p >= s && onlyChanged && !this.changes.has(p - s + 1);
  }

  draftRow(d: Draft): ThreadRow {
    return oneMessageRow({
      id: DRAFT_BASE + d.id,
      accountId: d.accountId,
      subject: d.subject,
      senderName: 'Draft',
      senderEmail: sampleAccount(d.accountId).email,
      snippet: d.bodyText.slice(0, 80),
      lastDate: d.updatedAt,
    });
  }

  bodyOf(row: ThreadRow, messageId: number, allowRemote: boolean): MessageBody {
    return messageBody(row, messageId, allowRemote || this.remoteSenders.has(row.senderEmail));
  }

  /** The thread of a message (message ids are the thread's id times ten, plus its position). */
  rowOfMessage(messageId: number, text: string): ThreadRow {
    const row = this.rowById(Math.floor(Number(messageId) / 10));
    return row ?? fail(text);
  }

  messageOf(messageId: number) {
    const row = this.rowById(Math.floor(Number(messageId) / 10));
    const msg = row ? threadMessages(row, this.labelsOf(row.id)).find((m) => m.id === Number(messageId)) : undefined;
    if (!row || !msg) fail(`not found: message ${messageId}`);
    return { row: row!, msg: msg! };
  }
}
