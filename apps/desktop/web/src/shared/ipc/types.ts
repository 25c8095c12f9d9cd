// Records exchanged with the core, in their JSON shape.

export type View =
  | { kind: 'inbox' }
  | { kind: 'split'; id: string }
  | { kind: 'label'; id: string }
  | { kind: 'snoozed' }
  | { kind: 'sent' }
  | { kind: 'drafts' }
  | { kind: 'search'; query: string };

export interface Cursor { lastDate: number; threadId: number }

export interface ThreadRow {
  id: number;
  accountId: number;
  subject: string;
  senderName: string;
  senderEmail: string;
  snippet: string;
  lastDate: number;
  messageCount: number;
  unread: boolean;
  hasAttachments: boolean;
  splitId: string;
  snoozedUntil: number | null;
  inInbox: boolean;
  starred: boolean;
  bodyPending?: boolean;
}

export interface Page { items: ThreadRow[]; nextCursor: Cursor | null }
export interface ThreadCount { total: number; unread: number }

export interface EmailAddress { name?: string | null; email: string }

export interface AttachmentMeta {
  id: number;
  filename: string;
  mimeType: string;
  size: number;
  inline: boolean;
  contentId: string | null;
}

export interface MessageDetail {
  id: number;
  threadId: number;
  from: EmailAddress;
  to: EmailAddress[];
  cc: EmailAddress[];
  subject: string;
  date: number;
  snippet: string;
  unread: boolean;
  labels: string[];
  attachments: AttachmentMeta[];
  listUnsubscribe: string | null;
  hasCalendar: boolean;
  bodyPending?: boolean;
}

export interface MessageBody { messageId: number; html: string; hadRemoteContent: boolean }
export interface ThreadDetail { thread: ThreadRow; messages: MessageDetail[]; body: MessageBody }

export interface SearchHit {
  thread: ThreadRow;
  messageId: number;
  highlight: string;
  score: number;
  remote?: boolean;
  corrected?: boolean;
}
export interface SearchResults {
  query: string;
  hits: SearchHit[];
  fromServer: boolean;
  tookMs: number;
  correctedQuery?: string | null;
}

export interface Split {
  id: string;
  name: string;
  position: number;
  builtin: boolean;
  query: string | null;
  description: string | null;
}

export interface Label { accountId: number; id: string; name: string; kind: string; color: string | null }

export interface Account {
  id: number;
  provider: string;
  email: string;
  displayName: string | null;
  syncState: string;
  lastSyncAt: number | null;
}

export interface Snippet { id: number; name: string; shortcut?: string | null; body: string }
export interface SavedSearch { id: number; name: string; query: string }
export interface UndoToken { token: string; description: string; expiresAt: number }

export interface AttachmentUpload { filename: string; mimeType: string; size: number; contentBase64: string }

export interface Draft {
  id: number;
  accountId: number;
  threadId: number | null;
  to: EmailAddress[];
  cc: EmailAddress[];
  bcc: EmailAddress[];
  subject: string;
  bodyText: string;
  sendAt: number | null;
  state: string;
  updatedAt: number;
  inReplyTo: number | null;
  attachments: AttachmentUpload[];
  keptAttachments: string[];
}

export interface DraftInput {
  id?: number | null;
  accountId?: number | null;
  threadId?: number | null;
  inReplyTo?: number | null;
  to: EmailAddress[];
  cc: EmailAddress[];
  bcc: EmailAddress[];
  subject: string;
  bodyText: string;
  bodyHtml?: string | null;
  attachments?: AttachmentUpload[] | null;
}

export interface AccountSyncStatus {
  accountId: number;
  state: string;
  lastSyncAt: number | null;
  error: string | null;
  bodiesPending?: number;
  quota?: { used: number; limit: number; windowSecs: number } | null;
}

export interface SyncStatus {
  accounts: AccountSyncStatus[];
  outboxPending: number;
  uncertainSends: number;
  online: boolean;
  embedModel: string;
}

export interface StorageUse {
  dbBytes: number;
  freeBytes: number;
  textBytes: number;
  indexBytes: number;
  messages: number;
  messagesWithText: number;
  attachmentBytes: number;
}

export type LatencyBucket = 'fast' | 'ok' | 'slow' | 'terrible';
export interface LatencyReport {
  total: number;
  buckets: { bucket: LatencyBucket; count: number; share: number }[];
  interactions: { interaction: string; count: number; p50Ms: number; p95Ms: number }[];
}

export type CoreEvent =
  | { type: 'threadsChanged'; threadIds: number[] }
  | { type: 'labelsChanged'; accountId: number }
  | { type: 'syncProgress'; accountId: number; phase: string; done: number; total: number | null }
  | { type: 'sendState'; draftId: number; state: string; error: string | null }
  | { type: 'error'; message: string }
  | { type: 'statusChanged' };
