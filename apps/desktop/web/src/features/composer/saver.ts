// A composer's saves: one after another in a chain, so that a new message never creates two drafts
// and a save never races the deletion of the draft it would update.
import { parseAddresses } from '../../shared/format/addresses';
import { ipc } from '../../shared/ipc/client';
import type { AttachmentUpload, Draft, DraftInput } from '../../shared/ipc/types';
import type { ComposerInit } from '../../shared/state/composer';

/** The values being edited. */
export interface Values {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  files: AttachmentUpload[];
  /** Names of the draft's other attachments, files chosen since included. */
  kept: string[];
}

export const valuesOf = (i: ComposerInit): Values =>
  ({ to: i.to, cc: i.cc, bcc: i.bcc, subject: i.subject, body: i.body, files: i.attachments, kept: i.kept });

/** Whether the values differ from the start state (a changed list of uploads or files is another list). */
export function isDirty(init: ComposerInit, v: Values): boolean {
  return v.to !== init.to || v.cc !== init.cc || v.bcc !== init.bcc || v.subject !== init.subject
    || v.body !== init.body || v.files !== init.attachments || v.kept !== init.kept;
}

export class DraftSaver {
  private chain: Promise<unknown> = Promise.resolve();
  private id: number | null;
  /** The account the draft is saved under (or will be, for a new message). */
  private accountId: number | null;
  /** The uploads the draft holds, or null when they are not known to be saved. */
  private savedFiles: AttachmentUpload[] | null;

  constructor(private readonly init: ComposerInit, accountId: number | null) {
    this.id = init.draftId;
    this.accountId = accountId;
    this.savedFiles = init.attachments;
  }

  /** The draft id the next step of the chain starts from (it changes once the steps before run). */
  get draftId(): number | null {
    return this.id;
  }

  /**
   * Saves `v` once the steps before have finished, with the draft id and account current then.
   * Answers the saved draft with `v`'s uploads.
   * Errors: the core's answer to `save_draft`.
   */
  save(v: Values): Promise<Draft> {
    const write = this.writer(v);
    return this.step(write);
  }

  /**
   * Attaches the chosen files by their handles once the steps before have finished; a message not
   * saved yet is saved with `v` first, so that there is a draft to attach to. Answers the draft.
   * Errors: the core's answer to `save_draft` or `attach_file` (files before the failing one stay).
   */
  attach(v: Values, handles: readonly string[]): Promise<Draft> {
    const write = this.writer(v);
    return this.step(async () => {
      let d = this.id === null ? await write() : null;
      for (const h of handles) d = await ipc.attachFile(this.id!, h);
      return d ?? write();
    });
  }

  /** The save of `v`, made from the values of now, run with the draft id current when it runs. */
  private writer(v: Values): () => Promise<Draft> {
    const fields = {
      threadId: this.init.threadId, inReplyTo: this.init.inReplyTo,
      to: parseAddresses(v.to), cc: parseAddresses(v.cc), bcc: parseAddresses(v.bcc),
      subject: v.subject, bodyText: v.body, bodyHtml: null,
    };
    return async () => {
      // Uploads left out keep what the draft holds.
      const input: DraftInput = {
        id: this.id, accountId: this.accountId, ...fields, ...(v.files === this.savedFiles ? {} : { attachments: v.files }),
      };
      const d = await ipc.saveDraft(input);
      this.id = d.id;
      this.savedFiles = v.files;
      return { ...d, attachments: v.files };
    };
  }

  /**
   * Another From. A saved draft moves at once: the core answers the copy that replaces it, so it
   * is never discarded with nothing saved; a message not saved yet is created under it later.
   * Errors: the core's answer to `change_draft_account` (the draft then stays where it was).
   */
  changeAccount(accountId: number): Promise<void> {
    return this.step(async () => {
      if (this.id !== null) this.id = (await ipc.changeDraftAccount(this.id, accountId)).id;
      this.accountId = accountId;
    });
  }

  private step<T>(run: () => Promise<T>): Promise<T> {
    const next = this.chain.then(run);
    this.chain = next.catch(() => {});
    return next;
  }
}
