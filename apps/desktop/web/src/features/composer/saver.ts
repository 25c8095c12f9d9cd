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
}

export const valuesOf = (i: ComposerInit): Values =>
  ({ to: i.to, cc: i.cc, bcc: i.bcc, subject: i.subject, body: i.body, files: i.attachments });

/** Whether the values differ from the start state (a changed list of uploads is another list). */
export function isDirty(init: ComposerInit, v: Values): boolean {
  return v.to !== init.to || v.cc !== init.cc || v.bcc !== init.bcc || v.subject !== init.subject
    || v.body !== init.body || v.files !== init.attachments;
}

export class DraftSaver {
  private chain: Promise<unknown> = Promise.resolve();
  private id: number | null;
  /** The uploads the draft holds, or null when they are not known to be saved. */
  private savedFiles: AttachmentUpload[] | null;

  constructor(private readonly init: ComposerInit) {
    this.id = init.draftId;
    this.savedFiles = init.attachments;
  }

  /** The draft id the next step of the chain starts from (it changes once the steps before run). */
  get draftId(): number | null {
    return this.id;
  }

  /**
   * Saves `v` from this account once the steps before have finished; the draft id is the one
   * current then. Answers the saved draft with `v`'s uploads.
   * Errors: the core's answer to `save_draft`.
   */
  save(v: Values, accountId: number | null): Promise<Draft> {
    const input: DraftInput = {
      id: null, accountId, threadId: this.init.threadId, inReplyTo: this.init.inReplyTo,
      to: parseAddresses(v.to), cc: parseAddresses(v.cc), bcc: parseAddresses(v.bcc),
      subject: v.subject, bodyText: v.body, bodyHtml: null,
    };
    const step = this.chain.then(async () => {
      // Uploads left out keep what the draft holds.
      const d = await ipc.saveDraft({
        ...input, id: this.id, ...(v.files === this.savedFiles ? {} : { attachments: v.files }),
      });
      this.id = d.id;
      this.savedFiles = v.files;
      return { ...d, attachments: v.files };
    });
    this.chain = step.catch(() => {});
    return step;
  }

  /** A draft cannot move to another account: the next save makes a new one, and the old one goes. */
  changeAccount(): void {
    this.chain = this.chain.then(() => {
      const old = this.id;
      this.id = null;
      this.savedFiles = null;
      if (old !== null) return ipc.deleteDraft(old).catch(() => {});
    });
  }
}
