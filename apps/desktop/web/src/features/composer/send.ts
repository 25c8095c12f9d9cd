// Sending from the composer: the draft is saved, the composer closes, and until the core sends it
// (ten seconds, or at the chosen time) undo brings the composer back with the draft. The sends
// started here whose outcome has not arrived are kept: a failed one opens its composer again.
import { keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import { undoStack } from '../../shared/state/actions';
import {
  type ComposerInit, composer, composerHandle, dropComposer, initFromDraft, openComposer,
} from '../../shared/state/composer';
import { showError, showToast } from '../../shared/state/notices';

/** Draft id to the start state of each send started here whose outcome has not arrived. */
export const pendingSends = new Map<number, ComposerInit>();

/** How a send started here ended when it did not go out, by draft id: its undo says so. */
export type SendOutcome = { state: 'failed'; error: string | null } | { state: 'uncertain' };
export const sendOutcomes = new Map<number, SendOutcome>();

/**
 * The outcome of a send has arrived: it leaves the pending sends; a failed one opens its composer
 * again (only a send started in this page has one to open).
 */
export function settleSend(draftId: number, outcome: SendOutcome | 'sent'): void {
  const init = pendingSends.get(draftId);
  if (outcome === 'sent') sendOutcomes.delete(draftId);
  if (init === undefined) return;
  pendingSends.delete(draftId);
  if (outcome === 'sent') return;
  sendOutcomes.set(draftId, outcome);
  if (outcome.state === 'failed') openComposer(init);
}

const SENDING_TOAST_MS = 10_500;
const SCHEDULED_TOAST_MS = 5_000;

/** What an undo says once the send's outcome has arrived. */
function tooLate(outcome: SendOutcome | undefined): string {
  if (outcome?.state === 'failed') {
    return `It did not send: ${outcome.error ?? 'no reason given'}. Press ${keyText('send')} to try again.`;
  }
  if (outcome?.state === 'uncertain') {
    return `It may have gone out: Gmail did not confirm it, so it is being checked. Press ${keyText('palette')}, then Send again or Discard.`;
  }
  return `It has already been sent. Press ${keyText('go-sent')} to see it.`;
}

/** Sends the open composer's message now, or at `at` (ms). */
export async function sendFromComposer(at: number | null): Promise<void> {
  const h = composerHandle();
  const opened = composer.get();
  if (!h || !opened) return;
  if (!h.recipient()) {
    showError(`The message has no recipient. Type one in To, then press ${keyText('send')}.`);
    return;
  }
  let draft;
  try {
    draft = await h.save();
  } catch (e) {
    showError(`The draft did not save: ${errorText(e)}. Press ${keyText('send')} to try again.`);
    return;
  }
  // Closed or replaced while saving (the one opened instead may not be drawn yet): the saved
  // draft stays, unsent.
  if (composerHandle() !== h || composer.get() !== opened) return;
  const id = draft.id;
  const init = initFromDraft(draft, { focus: 'body' });
  dropComposer();
  pendingSends.set(id, init);
  // The send toast names the default undo key, whatever undo is bound to.
  showToast({ text: at !== null ? 'Scheduled.' : 'Sending.', hint: 'Z' }, at !== null ? SCHEDULED_TOAST_MS : SENDING_TOAST_MS);
  const entry = {
    undo() {
      if (!pendingSends.has(id)) {
        showError(tooLate(sendOutcomes.get(id)));
        return;
      }
      ipc.cancelSend(id).then(() => {
        pendingSends.delete(id);
        openComposer(init);
        showToast({ text: 'Not sent.' });
      }, (e) => showError(`Undo failed: ${errorText(e)}. Press ${keyText('go-sent')} to check Sent.`));
    },
  };
  undoStack.push(entry);
  ipc.send(id, at).catch((e) => {
    undoStack.remove(entry);
    settleSend(id, { state: 'failed', error: errorText(e) });
    showError(`Sending failed: ${errorText(e)}. Press ${keyText('send')} to try again.`);
  });
}
