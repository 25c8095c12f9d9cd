// The page's one IPC client: every exchange with the core goes through `call`, which reaches the
// core through the transport the page's entry installs (the desktop shell's bridge, or the in-page
// demo core).
import type {
  Account, Cursor, Draft, DraftInput, Label, LatencyReport, MessageBody, Page, SavedSearch, SearchResults, Snippet,
  Split, StorageUse, SyncStatus, ThreadCount, ThreadDetail, UndoToken, View, CoreEvent,
} from './types';

/** How the page reaches a core. */
export interface Transport {
  /** Whether this is the desktop shell: `app_ready` is sent only there. */
  readonly inShell: boolean;
  /** Runs a named command; resolves with its JSON result or rejects with the error text. */
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to the core's events; resolves with the function that ends the subscription. */
  listen(handler: (event: CoreEvent) => void): Promise<() => void>;
  /** Hands a URL to the system's default application (in a browser: a new tab). */
  openUrl(url: string): Promise<void>;
  /**
   * Subscribes to the keys the web content left unhandled, where the host reports them (the
   * desktop shell: a message frame runs no listener of its own there); absent elsewhere.
   */
  listenUnhandledKeys?(handler: (key: KeyPress) => void): Promise<() => void>;
  /** Subscribes to the files dropped on the window, where the host reports them (the desktop shell). */
  listenFilesDropped?(handler: (drop: unknown) => void): Promise<() => void>;
  /** The host's own file chooser (the desktop shell); absent where the page's file input serves. */
  chooseFiles?(): Promise<unknown>;
  /**
   * Makes the files the page itself was given (its file input, a drop) ones the user chose, where the
   * core takes them from the page (the demo core); absent elsewhere.
   */
  chosenFiles?(files: readonly File[]): Promise<unknown>;
}

/** A key press as the desktop shell reports it. */
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

let transport: Transport | null = null;

/** Makes `t` the page's way to its core; the entry calls it once, before the first render. */
export function installTransport(t: Transport): void {
  transport = t;
}

export function call<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!transport) return Promise.reject(`no core to call ${name}`);
  return transport.call(name, args) as Promise<T>;
}

/** The schemes the opener may hand on; the shell enforces the same list on its side. */
export function openableUrl(url: string): boolean {
  return /^(mailto:|tel:|https?:\/\/)/i.test(url);
}

/** Opens a URL in the system's default application (in a browser, a new tab). */
export function openUrl(url: string): Promise<void> {
  return transport ? transport.openUrl(url) : Promise.resolve();
}

/**
 * Subscribes to the keys the web content left unhandled; answers the promise of the unsubscribe
 * function, or null where the transport reports no such keys (page listeners see them there).
 */
export function listenUnhandledKeys(handler: (key: KeyPress) => void): Promise<() => void> | null {
  return transport?.listenUnhandledKeys?.(handler) ?? null;
}

/**
 * Subscribes to the files the desktop shell reads for the page when they are dropped on the window
 * (payload `{files: [{handle, filename, size}], error}`, unchecked); answers the
 * unsubscribe function. Elsewhere nothing is reported: the page's own drop events carry the files.
 */
export function listenFilesDropped(handler: (drop: unknown) => void): Promise<() => void> {
  return transport?.listenFilesDropped?.(handler) ?? Promise.resolve(() => {});
}

/**
 * The host's file chooser: answers the promise of what was chosen (`{files: [{handle, filename,
 * size}], error}`, unchecked), or null where the page's own file input serves.
 */
export function chooseFiles(): Promise<unknown> | null {
  return transport?.chooseFiles?.() ?? null;
}

/** The handles of files the page was given itself, as `chooseFiles` answers them; none without a core that takes them. */
export function chosenFiles(files: readonly File[]): Promise<unknown> {
  return transport?.chosenFiles?.(files) ?? Promise.reject('files are attached in the desktop app');
}

/** Whether the page runs in the desktop shell. */
export const inShell = (): boolean => transport?.inShell ?? false;

/**
 * The end of a subscription that answers its own end later: ending it before then ends it as soon
 * as it is answered. A subscription that failed has nothing to end.
 */
export function ending(subscribed: Promise<() => void>): () => void {
  let off: (() => void) | null = null;
  let gone = false;
  subscribed.then((u) => {
    if (gone) u();
    else off = u;
  }, () => {});
  return () => {
    gone = true;
    off?.();
  };
}

/** Subscribes to "core-event"; answers the unsubscribe function. */
export function listenCoreEvents(handler: (event: CoreEvent) => void): Promise<() => void> {
  return transport ? transport.listen(handler) : Promise.resolve(() => {});
}

type Id = number;
type Scope = number | null;

// One wrapper per command the page calls; keys are the command's argument names.
export const ipc = {
  listThreads: (view: View, cursor: Cursor | null, limit: number, accountId: Scope = null) =>
    call<Page>('list_threads', { view, cursor, limit, accountId }),
  threadCount: (view: View, accountId: Scope = null) => call<ThreadCount>('thread_count', { view, accountId }),
  threadCounts: (views: View[], accountId: Scope = null) => call<ThreadCount[]>('thread_counts', { views, accountId }),
  /** Inside the shell only; never awaited, failures ignored. */
  appReady: (): void => {
    if (transport?.inShell) call('app_ready', {}).catch(() => {});
  },
  getThread: (threadId: Id) => call<ThreadDetail>('get_thread', { threadId }),
  getMessageBody: (messageId: Id, allowRemote = false) => call<MessageBody>('get_message_body', { messageId, allowRemote }),
  search: (query: string, limit: number, accountId: Scope = null) => call<SearchResults>('search', { query, limit, accountId }),
  searchSemantic: (query: string, limit: number, accountId: Scope = null) =>
    call<SearchResults>('search_semantic', { query, limit, accountId }),
  searchServer: (query: string, limit: number) => call<SearchResults>('search_server', { query, limit }),
  moreLikeThis: (messageId: Id, limit: number) => call<SearchResults>('more_like_this', { messageId, limit }),
  listSavedSearches: () => call<SavedSearch[]>('list_saved_searches'),
  saveSavedSearch: (search: SavedSearch) => call<SavedSearch>('save_saved_search', { search }),
  deleteSavedSearch: (id: Id) => call<null>('delete_saved_search', { id }),
  listSplits: () => call<Split[]>('list_splits'),
  listLabels: () => call<Label[]>('list_labels'),
  listAccounts: () => call<Account[]>('list_accounts'),
  listSnippets: () => call<Snippet[]>('list_snippets'),
  explainTriage: (messageId: Id) => call<string>('explain_triage', { messageId }),
  latencyReport: () => call<LatencyReport>('latency_report'),
  listDrafts: () => call<Draft[]>('list_drafts'),
  archive: (threadIds: Id[]) => call<UndoToken>('archive', { threadIds }),
  trash: (threadIds: Id[]) => call<UndoToken>('trash', { threadIds }),
  markRead: (threadIds: Id[], read: boolean) => call<UndoToken>('mark_read', { threadIds, read }),
  addLabel: (threadIds: Id[], labelId: string) => call<UndoToken>('add_label', { threadIds, labelId }),
  removeLabel: (threadIds: Id[], labelId: string) => call<UndoToken>('remove_label', { threadIds, labelId }),
  snooze: (threadIds: Id[], until: number) => call<UndoToken>('snooze', { threadIds, until }),
  moveToSplit: (threadIds: Id[], splitId: string) => call<UndoToken>('move_to_split', { threadIds, splitId }),
  blockSender: (sender: string) => call<UndoToken>('block_sender', { sender }),
  unsubscribe: (threadId: Id) => call<UndoToken>('unsubscribe', { threadId }),
  undo: (token: string) => call<null>('undo', { token }),
  saveDraft: (draft: DraftInput) => call<Draft>('save_draft', { draft }),
  deleteDraft: (draftId: Id) => call<null>('delete_draft', { draftId }),
  /** `handle`: one the chooser or a drop gave; a path is refused. */
  attachFile: (draftId: Id, handle: string) => call<Draft>('attach_file', { draftId, path: handle }),
  /** Answers the draft that replaces it under that account, saved at once. */
  changeDraftAccount: (draftId: Id, accountId: Id) => call<Draft>('change_draft_account', { draftId, accountId }),
  reply: (messageId: Id, all: boolean) => call<Draft>('reply', { messageId, all }),
  forward: (messageId: Id) => call<Draft>('forward', { messageId }),
  send: (draftId: Id, sendAt: number | null) => call<UndoToken>('send', { draftId, sendAt }),
  cancelSend: (draftId: Id) => call<null>('cancel_send', { draftId }),
  sendAgain: (draftId: Id) => call<null>('send_again', { draftId }),
  discardSend: (draftId: Id) => call<null>('discard_send', { draftId }),
  allowRemoteImages: (messageId: Id) => call<null>('allow_remote_images', { messageId }),
  getSetting: <T = unknown>(key: string) => call<T | null>('get_setting', { key }),
  getSettings: (keys: string[]) => call<unknown[]>('get_settings', { keys }),
  setSetting: (key: string, value: unknown) => call<null>('set_setting', { key, value }),
  saveSplit: (split: Split) => call<Split>('save_split', { split }),
  deleteSplit: (id: string) => call<null>('delete_split', { id }),
  recordLatencies: (samples: [string, number][]) => call<null>('record_latencies', { samples }),
  beginSignIn: () => call<string>('begin_sign_in'),
  syncNow: () => call<null>('sync_now'),
  syncStatus: () => call<SyncStatus>('sync_status'),
  storage: () => call<StorageUse>('storage'),
  freeSpace: () => call<StorageUse>('free_space'),
  clearAttachments: () => call<StorageUse>('clear_attachments'),
  openAttachment: (messageId: Id, attachmentId: Id) => call<null>('open_attachment', { messageId, attachmentId }),
  removeAccount: (accountId: Id) => call<null>('remove_account', { accountId }),
};
