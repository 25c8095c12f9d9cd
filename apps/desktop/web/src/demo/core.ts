// The in-page core that answers the page's commands outside the desktop shell, from generated
// sample mail plus the user's changes held in memory. Settings live in local storage.
import type {
  Account, Cursor, Draft, DraftInput, EmailAddress, LatencyBucket, LatencyReport, MessageBody, Page,
  SearchHit, SearchResults, Snippet, Split, SyncStatus, ThreadCount, ThreadDetail, ThreadRow, UndoToken, View,
} from '../ipc/types';
import { DemoEventBus } from './bus';
import { compileQuery, relatedWords, type QueryRow } from './query';
import {
  CLOCK_BASE, SAMPLE_ACCOUNTS, SPLIT_EXPLANATIONS, SPLIT_ORDER, STORAGE_FIGURES, accountLabels, accountOf,
  bodyText, builtinSplits, generatedRow, initialSnippets, messageBody, plainDocument, sampleAccount,
  splitIndexOf, threadMessages,
} from './sample';

export const SETTINGS_KEY = 'vl-demo-settings';
export const MAX_THREADS = 1_000_000;
const SENT_BASE = 10_000_000;
const DRAFT_BASE = 20_000_000;

// The row of a thread that exists only here (a draft, a sent message): one message, read, outside the inbox.
function oneMessageRow(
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
const SCAN_CAP = 50_000;
const UNREAD_SCAN = 200;
const SEND_DELAY_MS = 10_000;
const SEMANTIC_DELAY_MS = 180;

type Args = Record<string, any>;

interface Overlay {
  inInbox?: boolean;
  unread?: boolean;
  snoozedUntil?: number | null;
  splitId?: string;
  trashed?: boolean;
  labels?: string[];
}

interface DraftEntry { draft: Draft; input: DraftInput }

/** The number of sample threads the page URL asks for (`?threads=N`), else 2000. */
export function threadsFromUrl(search?: string): number {
  let raw: string | null = null;
  try {
    const s = search ?? (typeof location !== 'undefined' ? location.search : '');
    raw = new URLSearchParams(s).get('threads');
  } catch {
    raw = null;
  }
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  if (!(n > 0)) return 2000;
  return Math.min(Math.floor(n), MAX_THREADS) || 2000;
}

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

const fail = (text: string): never => {
  throw text;
};

export class DemoCore {
  readonly size: number;
  readonly bus: DemoEventBus;
  private overlays = new Map<number, Overlay>();
  private sent: ThreadRow[] = [];
  private undoActions = new Map<string, () => void>();
  private drafts = new Map<number, DraftEntry>();
  private sendTimers = new Map<number, ReturnType<typeof setTimeout>>();
  private remoteSenders = new Set<string>();
  private latency: [string, number][] = [];
  // No prototype: any text is a plain key, "__proto__" included.
  private settings: Record<string, unknown> = Object.create(null);
  private snippets: Snippet[] = initialSnippets();
  private splits: Split[] = builtinSplits();
  private counter = 1000;
  /** tallies[account - 1][split index]: generated threads per sample account and built-in split. */
  readonly tallies: number[][] = [new Array(6).fill(0), new Array(6).fill(0)];
  private queryCache = new Map<string, (q: QueryRow) => boolean>();
  private handlers: Record<string, (a: Args) => unknown>;

  constructor(size: number = threadsFromUrl(), bus: DemoEventBus = new DemoEventBus()) {
    this.size = size;
    this.bus = bus;
    for (let i = 0; i < size; i++) this.tallies[accountOf(i) - 1][splitIndexOf(i)]++;
    this.loadSettings();
    this.handlers = this.buildHandlers();
  }

  call(name: string, args?: Args | null): Promise<any> {
    const h = this.handlers[name];
    if (!h) return Promise.reject(`not implemented yet: ${name}`);
    try {
      return Promise.resolve(h(args ?? {}));
    } catch (e) {
      return Promise.reject(typeof e === 'string' ? e : String(e));
    }
  }

  /** Names of the commands this core answers. */
  commandNames(): string[] {
    return Object.keys(this.handlers);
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

  private saveSettings() {
    try {
      storage()?.setItem(SETTINGS_KEY, JSON.stringify(this.settings));
    } catch {
      // A full or missing storage only costs persistence.
    }
  }

  private take(): number {
    return this.counter++;
  }

  // ---- accounts and rows ----

  private liveAccounts() {
    const removed = this.settings.removedAccounts;
    const ids = Array.isArray(removed) ? removed : [];
    return SAMPLE_ACCOUNTS.filter((a) => !ids.includes(a.id));
  }

  private isLive(id: number) {
    return this.liveAccounts().some((a) => a.id === id);
  }

  private inSelection(row: ThreadRow, accountId: number | null) {
    return this.isLive(row.accountId) && (accountId == null || row.accountId === accountId);
  }

  private total() {
    return this.sent.length + this.size;
  }

  private withOverlay(row: ThreadRow): ThreadRow {
    const o = this.overlays.get(row.id);
    if (!o) return row;
    const r = { ...row };
    if (o.inInbox !== undefined) r.inInbox = o.inInbox;
    if (o.unread !== undefined) r.unread = o.unread;
    if (o.snoozedUntil !== undefined) r.snoozedUntil = o.snoozedUntil;
    if (o.splitId !== undefined) r.splitId = o.splitId;
    return r;
  }

  private rowAt(p: number): ThreadRow {
    const s = this.sent.length;
    return this.withOverlay(p < s ? this.sent[p] : generatedRow(p - s));
  }

  private rawRowById(id: number): ThreadRow | null {
    if (id > SENT_BASE) {
      const k = id - SENT_BASE - 1;
      return k >= 0 && k < this.sent.length ? this.sent[this.sent.length - 1 - k] : null;
    }
    return Number.isInteger(id) && id >= 1 && id <= this.size ? generatedRow(id - 1) : null;
  }

  private rowById(id: number): ThreadRow | null {
    const r = this.rawRowById(id);
    return r ? this.withOverlay(r) : null;
  }

  private positionOf(id: number): number {
    if (id > SENT_BASE) {
      const k = id - SENT_BASE - 1;
      return k >= 0 && k < this.sent.length ? this.sent.length - 1 - k : -1;
    }
    return Number.isInteger(id) && id >= 1 && id <= this.size ? this.sent.length + id - 1 : -1;
  }

  private labelsOf(id: number): string[] {
    return this.overlays.get(id)?.labels ?? [];
  }

  private trashed(id: number): boolean {
    return this.overlays.get(id)?.trashed === true;
  }

  private queryMatcher(text: string) {
    let m = this.queryCache.get(text);
    if (!m) {
      m = compileQuery(text);
      this.queryCache.set(text, m);
    }
    return m;
  }

  private queryMatches(query: string, row: ThreadRow) {
    return this.queryMatcher(query)({
      row,
      labels: this.labelsOf(row.id),
      accountEmail: sampleAccount(row.accountId).email,
    });
  }

  private isOwnAddress(email: string) {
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
  private viewMatches(view: View, row: ThreadRow, now: number): boolean {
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
   * Views that no generated thread enters unless the user changed it: walks skip the unchanged
   * ones without computing their rows.
   */
  private onlyChanged(view: View) {
    return view.kind === 'sent' || view.kind === 'snoozed' || view.kind === 'label';
  }

  private skippable(view: View, p: number) {
    const s = this.sent.length;
    return p >= s && this.onlyChanged(view) && !this.overlays.has(p - s + 1);
  }

  private draftRow(d: Draft): ThreadRow {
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

  // ---- reading ----

  listThreads(view: View, cursor: Cursor | null, limit: number, accountId: number | null): Page {
    if (view.kind === 'drafts') {
      const items = [...this.drafts.values()]
        .filter((e) => e.draft.state === 'draft' && this.isLive(e.draft.accountId) && (accountId == null || e.draft.accountId === accountId))
        .map((e) => this.draftRow(e.draft));
      return { items, nextCursor: null };
    }
    const lim = Math.min(Math.max(Math.floor(Number(limit) || 0), 1), 500);
    const now = Date.now();
    const total = this.total();
    let p = 0;
    if (cursor) {
      const at = this.positionOf(cursor.threadId);
      p = at < 0 ? 0 : at + 1;
    }
    const items: ThreadRow[] = [];
    for (; p < total && items.length < lim; p++) {
      if (this.skippable(view, p)) continue;
      const row = this.rowAt(p);
      if (this.inSelection(row, accountId) && this.viewMatches(view, row, now)) items.push(row);
    }
    const last = items[items.length - 1];
    return { items, nextCursor: p < total && last ? { lastDate: last.lastDate, threadId: last.id } : null };
  }

  threadCount(view: View, accountId: number | null): ThreadCount {
    const now = Date.now();
    const builtinIndex = view.kind === 'split' ? SPLIT_ORDER.indexOf(view.id as (typeof SPLIT_ORDER)[number]) : -1;
    const split = view.kind === 'split' ? this.splits.find((s) => s.id === view.id) : undefined;
    const fast = view.kind === 'inbox' || (builtinIndex >= 0 && !split?.query);
    const matches = (row: ThreadRow) => this.inSelection(row, accountId) && this.viewMatches(view, row, now);
    if (!fast) {
      let total = 0;
      let unread = 0;
      for (let p = 0, n = this.total(); p < n; p++) {
        if (this.skippable(view, p)) continue;
        const row = this.rowAt(p);
        if (matches(row)) {
          total++;
          if (row.unread) unread++;
        }
      }
      return { total, unread };
    }
    let total = 0;
    for (const a of this.liveAccounts()) {
      if (accountId != null && a.id !== accountId) continue;
      const t = this.tallies[a.id - 1];
      total += builtinIndex >= 0 ? t[builtinIndex] : t.reduce((x, y) => x + y, 0);
    }
    for (const id of this.overlays.keys()) {
      if (!Number.isInteger(id) || id < 1 || id > this.size) continue;
      const plain = generatedRow(id - 1);
      if (matches(this.withOverlay(plain))) total++;
      if (this.inSelection(plain, accountId) && this.generatedMatched(view, plain)) total--;
    }
    for (const r of this.sent) if (matches(this.withOverlay(r))) total++;
    let unread = 0;
    for (let p = 0, n = Math.min(this.total(), UNREAD_SCAN); p < n; p++) {
      const row = this.rowAt(p);
      if (row.unread && matches(row)) unread++;
    }
    return { total: Math.max(total, 0), unread };
  }

  /** Whether a generated row, as the tallies counted it, belongs to the inbox or a built-in split. */
  private generatedMatched(view: View, plain: ThreadRow) {
    return view.kind === 'inbox' || (view.kind === 'split' && plain.splitId === view.id);
  }

  getThread(threadId: number): ThreadDetail {
    if (threadId > DRAFT_BASE) {
      const e = this.drafts.get(threadId - DRAFT_BASE);
      if (!e) fail('not found: thread');
      const d = e!.draft;
      return { thread: this.draftRow(d), messages: [], body: { messageId: 0, html: plainDocument(d.bodyText), hadRemoteContent: false } };
    }
    const row = this.rowById(threadId);
    if (!row) fail(`not found: thread ${threadId}`);
    const messages = threadMessages(row!, this.labelsOf(row!.id));
    const shown = messages.find((m) => m.unread) ?? messages[messages.length - 1];
    return { thread: row!, messages, body: this.bodyOf(row!, shown.id, false) };
  }

  private bodyOf(row: ThreadRow, messageId: number, allowRemote: boolean): MessageBody {
    return messageBody(row, messageId, allowRemote || this.remoteSenders.has(row.senderEmail));
  }

  private rowOfMessage(messageId: number, text: string): ThreadRow {
    const row = this.rowById(Math.floor(Number(messageId) / 10));
    return row ?? fail(text);
  }

  private hit(row: ThreadRow, score: number): SearchHit {
    return { thread: row, messageId: row.id * 10, highlight: row.snippet, score };
  }

  search(query: string, limit: number, accountId: number | null): SearchResults {
    const t0 = performance.now();
    const hits: SearchHit[] = [];
    if (String(query ?? '').trim() !== '') {
      for (let p = 0, n = this.total(); p < n && hits.length < limit; p++) {
        const row = this.rowAt(p);
        if (this.inSelection(row, accountId) && !this.trashed(row.id) && this.queryMatches(query, row)) {
          hits.push(this.hit(row, 1 / (hits.length + 1)));
        }
      }
    }
    return { query, hits, fromServer: false, tookMs: performance.now() - t0 };
  }

  searchSemantic(query: string, limit: number, accountId: number | null): Promise<SearchResults> {
    const related = relatedWords(String(query ?? ''));
    const hits: SearchHit[] = [];
    if (related.length > 0) {
      for (let p = 0, n = Math.min(this.total(), SCAN_CAP); p < n && hits.length < limit; p++) {
        const row = this.rowAt(p);
        if (!this.inSelection(row, accountId) || this.queryMatches(query, row)) continue;
        const text = `${row.subject} ${row.snippet}`.toLowerCase();
        if (related.some((w) => text.includes(w))) hits.push(this.hit(row, 0.5));
      }
    }
    const answer: SearchResults = { query, hits, fromServer: false, tookMs: 0 };
    return new Promise((resolve) => setTimeout(() => resolve(answer), SEMANTIC_DELAY_MS));
  }

  moreLikeThis(messageId: number, limit: number): SearchResults {
    const base = this.rowOfMessage(messageId, 'not found: message');
    const hits: SearchHit[] = [];
    for (let p = 0, n = Math.min(this.total(), SCAN_CAP); p < n && hits.length < limit; p++) {
      const row = this.rowAt(p);
      if (row.id !== base.id && (row.senderEmail === base.senderEmail || row.subject === base.subject)) hits.push(this.hit(row, 0.5));
    }
    return { query: `More like: ${base.subject}`, hits, fromServer: false, tookMs: 0 };
  }

  listAccounts(): Account[] {
    if (!this.settings.sampleMail) return [];
    return this.liveAccounts().map((a) => ({
      id: a.id,
      provider: 'mock',
      email: a.email,
      displayName: a.name,
      syncState: 'idle',
      lastSyncAt: CLOCK_BASE,
    }));
  }

  syncStatus(): SyncStatus {
    return {
      accounts: this.liveAccounts().map((a) => ({ accountId: a.id, state: 'idle', lastSyncAt: CLOCK_BASE, error: null })),
      outboxPending: 0,
      uncertainSends: 0,
      online: true,
      embedModel: 'hash-384',
    };
  }

  explainTriage(messageId: number): string {
    const row = this.rowOfMessage(messageId, 'not found: message');
    const split = this.splits.find((s) => s.id === row.splitId);
    if (split && !split.builtin) return `You moved mail like this to ${split.name}.`;
    return SPLIT_EXPLANATIONS[row.splitId] ?? SPLIT_EXPLANATIONS.other;
  }

  // ---- changes ----

  private threadAction(ids: number[], description: string, change: (id: number, current: Overlay) => Overlay): UndoToken {
    const list = Array.isArray(ids) ? ids : [];
    const before = new Map<number, Overlay | undefined>();
    for (const id of list) {
      const cur = this.overlays.get(id);
      if (!before.has(id)) before.set(id, cur ? { ...cur } : undefined);
      this.overlays.set(id, { ...cur, ...change(id, cur ?? {}) });
    }
    const token = `demo-${this.take()}`;
    this.undoActions.set(token, () => {
      for (const [id, o] of before) {
        if (o) this.overlays.set(id, o);
        else this.overlays.delete(id);
      }
      this.bus.emit({ type: 'threadsChanged', threadIds: [...list] });
    });
    this.bus.emit({ type: 'threadsChanged', threadIds: [...list] });
    return { token, description, expiresAt: Date.now() + 30_000 };
  }

  private saveDraft(input: DraftInput): Draft {
    const id = input.id != null ? Number(input.id) : this.take();
    const existing = this.drafts.get(id)?.draft;
    if (existing && input.accountId != null && input.accountId !== existing.accountId) {
      fail('invalid input: a draft cannot move to another account');
    }
    let accountId: number;
    if (existing) {
      accountId = existing.accountId;
    } else {
      const thread = input.threadId != null ? this.rowById(input.threadId) : null;
      if (thread && input.accountId != null && thread.accountId !== input.accountId) {
        fail('invalid input: the draft and the mail it answers are in different accounts');
      }
      const stored = this.settings['accounts.default'];
      const fallback = typeof stored === 'number' && this.isLive(stored) ? stored : this.liveAccounts()[0]?.id ?? 1;
      accountId = input.accountId ?? thread?.accountId ?? fallback;
    }
    const draft: Draft = {
      id,
      accountId,
      threadId: input.threadId ?? existing?.threadId ?? null,
      to: input.to ?? [],
      cc: input.cc ?? [],
      bcc: input.bcc ?? [],
      subject: input.subject ?? '',
      bodyText: input.bodyText ?? '',
      sendAt: null,
      state: 'draft',
      updatedAt: Date.now(),
      inReplyTo: input.inReplyTo ?? existing?.inReplyTo ?? null,
      attachments: input.attachments ?? existing?.attachments ?? [],
      keptAttachments: existing?.keptAttachments ?? [],
    };
    this.drafts.set(id, { draft, input });
    return draft;
  }

  private messageOf(messageId: number) {
    const row = this.rowById(Math.floor(Number(messageId) / 10));
    const msg = row ? threadMessages(row, this.labelsOf(row.id)).find((m) => m.id === Number(messageId)) : undefined;
    if (!row || !msg) fail(`not found: message ${messageId}`);
    return { row: row!, msg: msg! };
  }

  private reply(messageId: number, all: boolean): Draft {
    const { row, msg } = this.messageOf(messageId);
    const own = sampleAccount(row.accountId).email;
    const to: EmailAddress[] = msg.from.email === own ? msg.to : [msg.from];
    const inTo = new Set(to.map((a) => a.email.toLowerCase()));
    const cc = all
      ? [...msg.to, ...msg.cc].filter((a) => a.email !== own && !inTo.has(a.email.toLowerCase()))
      : [];
    const quoted = bodyText(row).split('\n').map((l) => `> ${l}`).join('\n');
    return this.saveDraft({
      accountId: row.accountId,
      threadId: row.id,
      inReplyTo: msg.id,
      to,
      cc,
      bcc: [],
      subject: msg.subject.startsWith('Re:') ? msg.subject : `Re: ${msg.subject}`,
      bodyText: `\n\nOn ${new Date(msg.date).toUTCString()}, ${msg.from.name || msg.from.email} wrote:\n${quoted}`,
    });
  }

  private forward(messageId: number): Draft {
    const { row, msg } = this.messageOf(messageId);
    const draft = this.saveDraft({
      accountId: row.accountId,
      threadId: row.id,
      inReplyTo: msg.id,
      to: [],
      cc: [],
      bcc: [],
      subject: `Fwd: ${msg.subject}`,
      bodyText:
        `\n\n---------- Forwarded message ---------\nFrom: ${msg.from.name || msg.from.email}\n` +
        `Subject: ${msg.subject}\n\n${bodyText(row)}`,
    });
    draft.keptAttachments = msg.attachments.filter((a) => !a.inline).map((a) => a.filename);
    return draft;
  }

  private send(draftId: number, sendAt: number | null | undefined): UndoToken {
    const entry = this.drafts.get(draftId) ?? fail('not found: draft');
    const draft = entry.draft;
    if (draft.to.length === 0) fail('invalid input: the message has no recipient');
    const now = Date.now();
    const scheduled = sendAt != null && sendAt !== 0;
    const delay = scheduled ? Math.max(sendAt - now, 0) : SEND_DELAY_MS;
    draft.state = scheduled ? 'scheduled' : 'sending';
    draft.sendAt = scheduled ? sendAt : null;
    this.bus.emit({ type: 'sendState', draftId, state: 'scheduled', error: null });
    // A second send of the same draft replaces the first rather than sending twice.
    const previous = this.sendTimers.get(draftId);
    if (previous !== undefined) clearTimeout(previous);
    this.sendTimers.set(
      draftId,
      setTimeout(() => this.completeSend(draftId, draft), delay),
    );
    const token = `send-${draftId}-${this.take()}`;
    this.undoActions.set(token, () => this.cancelSend(draftId));
    return { token, description: scheduled ? 'Scheduled.' : 'Sending.', expiresAt: scheduled ? sendAt! : now + SEND_DELAY_MS };
  }

  private completeSend(draftId: number, sentDraft: Draft) {
    this.sendTimers.delete(draftId);
    const draft = this.drafts.get(draftId)?.draft ?? sentDraft;
    draft.state = 'sent';
    const account = sampleAccount(draft.accountId);
    const first = draft.to[0];
    const who = first ? first.name || first.email : 'nobody';
    this.sent.unshift(
      oneMessageRow({
        id: SENT_BASE + 1 + this.sent.length,
        accountId: draft.accountId,
        subject: draft.subject || '(no subject)',
        senderName: account.name,
        senderEmail: account.email,
        snippet: `To ${who}: ${draft.bodyText.slice(0, 80)}`,
        lastDate: Date.now(),
      }),
    );
    this.bus.emit({ type: 'sendState', draftId, state: 'sent', error: null });
    this.bus.emit({ type: 'threadsChanged', threadIds: [] });
  }

  private cancelSend(draftId: number): null {
    const timer = this.sendTimers.get(draftId);
    const entry = this.drafts.get(draftId);
    if (timer === undefined || !entry) fail('not found: the message has already been sent');
    clearTimeout(timer);
    this.sendTimers.delete(draftId);
    entry!.draft.state = 'draft';
    this.bus.emit({ type: 'sendState', draftId, state: 'cancelled', error: null });
    return null;
  }

  private saveSplit(input: Split): Split {
    const split: Split = { ...input };
    if (!split.id) {
      const slug = String(split.name ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '-');
      split.id = `${slug}-${this.take()}`;
    }
    const existing = this.splits.find((s) => s.id === split.id);
    split.position = existing ? existing.position : this.splits.length;
    split.builtin = existing ? existing.builtin : false;
    const at = this.splits.findIndex((s) => s.id === split.id);
    if (at >= 0) this.splits[at] = split;
    else this.splits.push(split);
    this.splits = this.splits
      .map((s, i) => [s, i] as const)
      .sort((a, b) => a[0].position - b[0].position || a[1] - b[1])
      .map(([s]) => s);
    this.bus.emit({ type: 'threadsChanged', threadIds: [] });
    return { ...split };
  }

  private latencyReport(): LatencyReport {
    const total = this.latency.length;
    const names: LatencyBucket[] = ['fast', 'ok', 'slow', 'terrible'];
    const counts = new Map<LatencyBucket, number>(names.map((b) => [b, 0]));
    const by = new Map<string, number[]>();
    for (const [interaction, ms] of this.latency) {
      const b = bucketOf(ms);
      counts.set(b, counts.get(b)! + 1);
      if (!by.has(interaction)) by.set(interaction, []);
      by.get(interaction)!.push(ms);
    }
    const pct = (sorted: number[], p: number) => sorted[Math.max(Math.ceil((p / 100) * sorted.length), 1) - 1];
    return {
      total,
      buckets: names.map((bucket) => ({ bucket, count: counts.get(bucket)!, share: total ? counts.get(bucket)! / total : 0 })),
      interactions: [...by].map(([interaction, list]) => {
        const sorted = [...list].sort((a, b) => a - b);
        return { interaction, count: list.length, p50Ms: pct(sorted, 50), p95Ms: pct(sorted, 95) };
      }),
    };
  }

  private removeAccount(accountId: number): null {
    if (!this.isLive(accountId)) fail(`not found: account ${accountId}`);
    const prev = Array.isArray(this.settings.removedAccounts) ? (this.settings.removedAccounts as number[]) : [];
    const removed = [...prev, accountId];
    if (SAMPLE_ACCOUNTS.every((a) => removed.includes(a.id))) {
      delete this.settings.sampleMail;
      delete this.settings.removedAccounts;
    } else {
      this.settings.removedAccounts = removed;
    }
    for (const [id, e] of [...this.drafts]) if (e.draft.accountId === accountId) this.drafts.delete(id);
    this.saveSettings();
    this.bus.emit({ type: 'threadsChanged', threadIds: [] });
    return null;
  }

  private buildHandlers(): Record<string, (a: Args) => unknown> {
    const acc = (a: Args) => (a.accountId ?? null) as number | null;
    return {
      // reading
      list_threads: (a) => this.listThreads(a.view, a.cursor ?? null, a.limit, acc(a)),
      thread_count: (a) => this.threadCount(a.view, acc(a)),
      thread_counts: (a) => (a.views as View[]).map((v) => this.threadCount(v, acc(a))),
      get_thread: (a) => this.getThread(Number(a.threadId)),
      get_message_body: (a) => {
        const row = this.rowOfMessage(a.messageId, `not found: message ${a.messageId}`);
        return this.bodyOf(row, Number(a.messageId), a.allowRemote === true);
      },
      search: (a) => this.search(a.query, a.limit, acc(a)),
      search_semantic: (a) => this.searchSemantic(a.query, a.limit, acc(a)),
      search_server: (a) => ({ query: a.query, hits: [], fromServer: true, tookMs: 0 }),
      more_like_this: (a) => this.moreLikeThis(a.messageId, a.limit),
      list_splits: () => this.splits.map((s) => ({ ...s })),
      list_labels: () => this.liveAccounts().flatMap((x) => accountLabels(x.id)),
      list_accounts: () => this.listAccounts(),
      list_snippets: () => this.snippets.map((s) => ({ ...s })),
      list_saved_searches: () => [],
      explain_triage: (a) => this.explainTriage(a.messageId),
      get_setting: (a) => this.settings[a.key] ?? null,
      get_settings: (a) => (a.keys as string[]).map((k) => this.settings[k] ?? null),
      set_setting: (a) => {
        this.settings[a.key] = a.value;
        this.saveSettings();
        return null;
      },
      sync_status: () => this.syncStatus(),
      storage: () => ({ ...STORAGE_FIGURES }),
      free_space: () => ({ ...STORAGE_FIGURES }),
      clear_attachments: () => ({ ...STORAGE_FIGURES }),
      sync_now: () => null,
      // thread actions
      archive: (a) => this.threadAction(a.threadIds, 'Archived.', () => ({ inInbox: false })),
      trash: (a) => this.threadAction(a.threadIds, 'Deleted.', () => ({ trashed: true, inInbox: false })),
      mark_read: (a) =>
        this.threadAction(a.threadIds, a.read ? 'Marked read.' : 'Marked unread.', () => ({ unread: !a.read })),
      add_label: (a) =>
        this.threadAction(a.threadIds, 'Labelled.', (_id, cur) => ({
          labels: (cur.labels ?? []).includes(a.labelId) ? cur.labels : [...(cur.labels ?? []), a.labelId],
        })),
      remove_label: (a) =>
        this.threadAction(a.threadIds, 'Label removed.', (_id, cur) => ({
          labels: (cur.labels ?? []).filter((l) => l !== a.labelId),
        })),
      snooze: (a) => this.threadAction(a.threadIds, 'Snoozed.', () => ({ snoozedUntil: a.until })),
      move_to_split: (a) => {
        if (!this.splits.some((s) => s.id === a.splitId)) fail(`not found: split ${a.splitId}`);
        return this.threadAction(a.threadIds, 'Moved.', () => ({ splitId: a.splitId }));
      },
      block_sender: (a) => {
        const ids: number[] = [];
        for (let p = 0, n = Math.min(this.total(), SCAN_CAP); p < n; p++) {
          const row = this.rowAt(p);
          if (row.senderEmail === a.sender) ids.push(row.id);
        }
        return this.threadAction(ids, 'Blocked.', () => ({ trashed: true, inInbox: false }));
      },
      unsubscribe: (a) => this.threadAction([a.threadId], 'Unsubscribed.', () => ({ inInbox: false })),
      undo: (a) => {
        const action = this.undoActions.get(a.token) ?? fail('not found: nothing to undo');
        this.undoActions.delete(a.token);
        action();
        return null;
      },
      allow_remote_images: (a) => {
        const row = this.rowOfMessage(a.messageId, `not found: message ${a.messageId}`);
        this.remoteSenders.add(row.senderEmail);
        return null;
      },
      // drafts and sending
      save_draft: (a) => this.saveDraft(a.draft ?? {}),
      get_draft: (a) => this.drafts.get(Number(a.draftId))?.draft ?? fail(`not found: draft ${a.draftId}`),
      list_drafts: () => [...this.drafts.values()].map((e) => e.draft),
      delete_draft: (a) => {
        this.drafts.delete(Number(a.draftId));
        return null;
      },
      reply: (a) => this.reply(a.messageId, a.all === true),
      forward: (a) => this.forward(a.messageId),
      send: (a) => this.send(Number(a.draftId), a.sendAt),
      cancel_send: (a) => this.cancelSend(Number(a.draftId)),
      send_again: () => fail('invalid input: this message is not waiting for Send again or Discard'),
      discard_send: () => fail('invalid input: this message is not waiting for Send again or Discard'),
      // snippets, splits, saved searches
      save_snippet: (a) => {
        const s: Snippet = { ...a.snippet, id: a.snippet?.id ? a.snippet.id : this.take() };
        this.snippets = [...this.snippets.filter((x) => x.id !== s.id), s];
        return { ...s };
      },
      delete_snippet: (a) => {
        this.snippets = this.snippets.filter((x) => x.id !== a.id);
        return null;
      },
      save_split: (a) => this.saveSplit(a.split),
      delete_split: (a) => {
        const s = this.splits.find((x) => x.id === a.id) ?? fail('not found: split');
        if (s.builtin) fail('invalid input: built-in splits cannot be deleted');
        this.splits = this.splits.filter((x) => x.id !== a.id);
        this.bus.emit({ type: 'threadsChanged', threadIds: [] });
        return null;
      },
      save_saved_search: (a) => ({ ...a.search, id: a.search?.id ? a.search.id : this.take() }),
      delete_saved_search: () => null,
      // diagnostics and accounts
      record_latencies: (a) => {
        for (const [interaction, ms] of a.samples ?? []) this.latency.push([interaction, ms]);
        return null;
      },
      record_latency: (a) => {
        this.latency.push([a.interaction, a.ms]);
        return bucketOf(a.ms);
      },
      latency_report: () => this.latencyReport(),
      remove_account: (a) => this.removeAccount(a.accountId),
      begin_sign_in: () => fail('Sign-in runs in the desktop app. Press Try with sample mail. to look around.'),
      open_attachment: () => fail('Attachments open in the desktop app'),
    };
  }
}

export function bucketOf(ms: unknown): LatencyBucket {
  if (typeof ms !== 'number' || Number.isNaN(ms)) return 'terrible';
  if (ms < 50) return 'fast';
  if (ms < 100) return 'ok';
  if (ms < 300) return 'slow';
  return 'terrible';
}
