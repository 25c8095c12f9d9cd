// The composer's start state while it is open, and the sends started here whose outcome has not
// arrived: a failed one opens its composer again.
import type { AttachmentUpload } from '../ipc/types';
import { createStore } from '../store';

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

export const composer = createStore<ComposerInit | null>(null);

/** Draft id to the start state of each send started here whose outcome has not arrived. */
export const pendingSends = new Map<number, ComposerInit>();

export function openComposer(init: ComposerInit): void {
  composer.set(init);
}

export function closeComposer(): void {
  composer.set(null);
}
