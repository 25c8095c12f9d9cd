// The composer's start state while it is open, and the handle of the open composer: what the other
// features read of it and how they open and close it.
//
//   openComposer(initFromDraft(draft, { focus: 'body', fresh: true }));
//   composerHandle()?.insert('Thanks.');
//   closeComposer(); // saves a changed draft, or drops an untouched fresh one
import { keyText } from '../commands/registry';
import { errorText } from '../format/errors';
import { formatAddresses } from '../format/addresses';
import { ipc } from '../ipc/client';
import type { AttachmentUpload, Draft, EmailAddress } from '../ipc/types';
import { createStore } from '../store';
import { focusList, setOpened } from './navigation';
import { showError, showToast } from './notices';

export interface ComposerInit {
  draftId: number | null;
  accountId: number | null;
  threadId: number | null;
  inReplyTo: number | null;
  /** Address texts as the user sees them. */
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  /** Files the page itself attached. */
  attachments: AttachmentUpload[];
  /** Names of the draft's other attachments: shown, not removable. */
  kept: string[];
  focus: 'to' | 'body';
  /** A draft the core has just made for a reply or a forward. */
  fresh: boolean;
  /** Changes at every opening, so that each opening makes a new composer. */
  n: number;
}

/** What the open composer lets the page do to it. */
export interface ComposerHandle {
  /** Saves now, after the saves already asked for; answers the saved draft with the composer's own uploads. */
  save(): Promise<Draft>;
  showField(field: 'cc' | 'bcc'): void;
  /** Opens the system's file chooser. */
  attach(): void;
  /** Puts text into the body at the snippet trigger or the cursor. */
  insert(text: string): void;
  /** The first address of To, if any. */
  recipient(): EmailAddress | null;
  account(): number | null;
  dirty(): boolean;
}

export const composer = createStore<ComposerInit | null>(null);

let handle: ComposerHandle | null = null;

/** The open composer's handle; null while none is mounted. */
export const composerHandle = (): ComposerHandle | null => handle;

/** The composer calls it when it mounts; the answer unregisters it (only while it is still the one). */
export function registerComposer(h: ComposerHandle): () => void {
  handle = h;
  return () => {
    if (handle === h) handle = null;
  };
}

export function emptyInit(accountId: number | null): ComposerInit {
  return {
    draftId: null, accountId, threadId: null, inReplyTo: null, to: '', cc: '', bcc: '', subject: '', body: '',
    attachments: [], kept: [], focus: 'to', fresh: false, n: 0,
  };
}

export function initFromDraft(d: Draft, o: { focus: 'to' | 'body'; fresh?: boolean }): ComposerInit {
  return {
    draftId: d.id, accountId: d.accountId, threadId: d.threadId, inReplyTo: d.inReplyTo,
    to: formatAddresses(d.to), cc: formatAddresses(d.cc), bcc: formatAddresses(d.bcc), subject: d.subject,
    body: d.bodyText, attachments: d.attachments, kept: d.keptAttachments, focus: o.focus, fresh: o.fresh ?? false, n: 0,
  };
}

let serial = 0;

/**
 * Leaves the open composer: an untouched fresh reply or forward loses its draft; otherwise, when
 * `save` is asked and something changed, the draft is saved from the values of this moment.
 */
function leave(save: boolean): void {
  const init = composer.get();
  const h = handle;
  if (!init || !h) return;
  if (init.fresh && init.draftId !== null && !h.dirty()) {
    ipc.deleteDraft(init.draftId).catch(() => {});
  } else if (save && h.dirty()) {
    h.save().then(() => showToast({ text: 'Draft saved.' }),
      (e) => showError(`The draft did not save: ${errorText(e)}. Press ${keyText('go-drafts')} to check Drafts.`));
  }
}

/** Opens a new composer in the pane; an open one is closed first with its changes saved. */
export function openComposer(init: ComposerInit): void {
  leave(true);
  serial = Math.max(serial + 1, Date.now());
  composer.set({ ...init, n: serial });
  setOpened(true);
}

/** Closes the composer, leaving its draft as it is (a send has saved it), and the list takes the focus. */
export function dropComposer(): void {
  composer.set(null);
  setOpened(false);
  focusList();
}

/** Closes the composer (saving a changed draft when `save`), and the list takes the focus. */
export function closeComposer(save = true): void {
  leave(save);
  dropComposer();
}
