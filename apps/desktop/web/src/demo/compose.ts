// The demo's answers to what the core's compose module answers: drafts, replies and forwards,
// sending with a ten-second undo or at a chosen time, and snippets.
import type { Draft, DraftInput, EmailAddress, Snippet, UndoToken } from '../shared/ipc/types';
import { type Commands, type Mailbox, SENT_BASE, fail, oneMessageRow } from './mailbox';
import { bodyText, initialSnippets, sampleAccount } from './sample';

const SEND_DELAY_MS = 10_000;

function saveDraft(m: Mailbox, input: DraftInput): Draft {
  const id = input.id != null ? Number(input.id) : m.take();
  const existing = m.drafts.get(id)?.draft;
  if (existing && input.accountId != null && input.accountId !== existing.accountId) {
    fail('invalid input: a draft cannot move to another account');
  }
  let accountId: number;
  if (existing) {
    accountId = existing.accountId;
  } else {
    const thread = input.threadId != null ? m.rowById(input.threadId) : null;
    if (thread && input.accountId != null && thread.accountId !== input.accountId) {
      fail('invalid input: the draft and the mail it answers are in different accounts');
    }
    const stored = m.settings['accounts.default'];
    const fallback = typeof stored === 'number' && m.isLive(stored) ? stored : m.liveAccounts()[0]?.id ?? 1;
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
  m.drafts.set(id, { draft, input });
  return draft;
}

/** The draft under another account: a copy with a new id replaces it, so nothing is lost in between. */
function changeDraftAccount(m: Mailbox, draftId: number, accountId: number): Draft {
  const entry = m.drafts.get(draftId) ?? fail(`not found: draft ${draftId}`);
  const old = entry.draft;
  if (!m.isLive(accountId)) fail(`not found: account ${accountId}`);
  if (old.accountId === accountId) return old;
  const thread = old.threadId != null ? m.rowById(old.threadId) : null;
  if (thread && thread.accountId !== accountId) {
    fail('invalid input: the draft and the mail it answers are in different accounts');
  }
  const draft: Draft = { ...old, id: m.take(), accountId, state: 'draft', updatedAt: Date.now() };
  m.drafts.delete(draftId);
  m.drafts.set(draft.id, { draft, input: { ...entry.input, id: draft.id, accountId } });
  return draft;
}

function reply(m: Mailbox, messageId: number, all: boolean): Draft {
  const { row, msg } = m.messageOf(messageId);
  const own = sampleAccount(row.accountId).email;
  const to: EmailAddress[] = msg.from.email === own ? msg.to : [msg.from];
  const inTo = new Set(to.map((a) => a.email.toLowerCase()));
  const cc = all
    ? [...msg.to, ...msg.cc].filter((a) => a.email !== own && !inTo.has(a.email.toLowerCase()))
    : [];
  const quoted = bodyText(row).split('\n').map((l) => `> ${l}`).join('\n');
  return saveDraft(m, {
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

function forward(m: Mailbox, messageId: number): Draft {
  const { row, msg } = m.messageOf(messageId);
  const draft = saveDraft(m, {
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

const ATTACHMENT_LIMIT = 25 * 1024 * 1024;

export interface ChosenFiles {
  files: { handle: string; filename: string; size: number }[];
  error: string | null;
}

/** As the shell's chooser answers: all of the files by handle, or none and why. */
export function chooseFiles(m: Mailbox, files: readonly { name: string; size: number }[]): ChosenFiles {
  const big = files.find((f) => f.size > ATTACHMENT_LIMIT);
  if (big) return { files: [], error: `${big.name} is larger than 25 MB` };
  return {
    files: files.map((f) => {
      const handle = `chosen-${m.take()}-${Math.random().toString(16).slice(2)}`;
      m.chosen.set(handle, { filename: f.name, size: f.size });
      return { handle, filename: f.name, size: f.size };
    }),
    error: null,
  };
}

/** Only a file the user chose, by its handle: a path the page names is refused. */
function attachFile(m: Mailbox, draftId: number, handle: unknown): Draft {
  const file = (typeof handle === 'string' ? m.chosen.get(handle) : undefined) ?? fail('invalid input: not a file you chose');
  const entry = m.drafts.get(draftId) ?? fail(`not found: draft ${draftId}`);
  entry.draft.keptAttachments = [...entry.draft.keptAttachments, file.filename];
  entry.draft.updatedAt = Date.now();
  return entry.draft;
}

/** Sending: the drafts on their way out, by id, each with the timer that sends it. */
class Outbox {
  private timers = new Map<number, ReturnType<typeof setTimeout>>();

  constructor(private m: Mailbox) {}

  send(draftId: number, sendAt: number | null | undefined): UndoToken {
    const m = this.m;
    const entry = m.drafts.get(draftId) ?? fail('not found: draft');
    const draft = entry.draft;
    if (draft.to.length === 0) fail('invalid input: the message has no recipient');
    const now = Date.now();
    const scheduled = sendAt != null && sendAt !== 0;
    const delay = scheduled ? Math.max(sendAt - now, 0) : SEND_DELAY_MS;
    draft.state = scheduled ? 'scheduled' : 'sending';
    draft.sendAt = scheduled ? sendAt : null;
    m.bus.emit({ type: 'sendState', draftId, state: 'scheduled', error: null });
    // A second send of the same draft replaces the first rather than sending twice.
    const previous = this.timers.get(draftId);
    if (previous !== undefined) clearTimeout(previous);
    this.timers.set(draftId, setTimeout(() => this.complete(draftId, draft), delay));
    const token = `send-${draftId}-${m.take()}`;
    m.undoActions.set(token, () => this.cancel(draftId));
    return { token, description: scheduled ? 'Scheduled.' : 'Sending.', expiresAt: scheduled ? sendAt! : now + SEND_DELAY_MS };
  }

  private complete(draftId: number, sentDraft: Draft) {
    const m = this.m;
    this.timers.delete(draftId);
    const draft = m.drafts.get(draftId)?.draft ?? sentDraft;
    draft.state = 'sent';
    const account = sampleAccount(draft.accountId);
    const first = draft.to[0];
    const who = first ? first.name || first.email : 'nobody';
    m.sent.unshift(
      oneMessageRow({
        id: SENT_BASE + 1 + m.sent.length,
        accountId: draft.accountId,
        subject: draft.subject || '(no subject)',
        senderName: account.name,
        senderEmail: account.email,
        snippet: `To ${who}: ${draft.bodyText.slice(0, 80)}`,
        lastDate: Date.now(),
      }),
    );
    m.bus.emit({ type: 'sendState', draftId, state: 'sent', error: null });
    m.bus.emit({ type: 'threadsChanged', threadIds: [] });
  }

  cancel(draftId: number): null {
    const timer = this.timers.get(draftId);
    const entry = this.m.drafts.get(draftId);
    if (timer === undefined || !entry) fail('not found: the message has already been sent');
    clearTimeout(timer);
    this.timers.delete(draftId);
    entry!.draft.state = 'draft';
    this.m.bus.emit({ type: 'sendState', draftId, state: 'cancelled', error: null });
    return null;
  }
}

export function composeCommands(m: Mailbox): Commands {
  const outbox = new Outbox(m);
  let snippets: Snippet[] = initialSnippets();
  return {
    save_draft: (a) => saveDraft(m, a.draft ?? {}),
    get_draft: (a) => m.drafts.get(Number(a.draftId))?.draft ?? fail(`not found: draft ${a.draftId}`),
    list_drafts: () => [...m.drafts.values()].map((e) => e.draft),
    delete_draft: (a) => {
      m.drafts.delete(Number(a.draftId));
      return null;
    },
    attach_file: (a) => attachFile(m, Number(a.draftId), a.path),
    change_draft_account: (a) => changeDraftAccount(m, Number(a.draftId), Number(a.accountId)),
    reply: (a) => reply(m, a.messageId, a.all === true),
    forward: (a) => forward(m, a.messageId),
    send: (a) => outbox.send(Number(a.draftId), a.sendAt),
    cancel_send: (a) => outbox.cancel(Number(a.draftId)),
    send_again: () => fail('invalid input: this message is not waiting for Send again or Discard'),
    discard_send: () => fail('invalid input: this message is not waiting for Send again or Discard'),
    list_snippets: () => snippets.map((s) => ({ ...s })),
    save_snippet: (a) => {
      const s: Snippet = { ...a.snippet, id: a.snippet?.id ? a.snippet.id : m.take() };
      snippets = [...snippets.filter((x) => x.id !== s.id), s];
      return { ...s };
    },
    delete_snippet: (a) => {
      snippets = snippets.filter((x) => x.id !== a.id);
      return null;
    },
  };
}
