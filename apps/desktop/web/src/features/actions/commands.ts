// The mailbox actions' commands: archive, delete, read and unread, snooze, move, labels,
// unsubscribe and block, each shown in the list at once and undone with the undo command.
import type { CommandHandlers } from '../../shared/commands/registry';
import { keyText } from '../../shared/commands/registry';
import type { Label } from '../../shared/ipc/types';
import { details } from '../../shared/mail/loaded';
import { accounts } from '../../shared/state/accounts';
import { applyAction, undoLast } from '../../shared/state/actions';
import { currentModel, focusedThread, targets } from '../../shared/state/navigation';
import { showError } from '../../shared/state/notices';
import { pickLabelFor, pickSnoozeTime, pickSplitFor } from '../../shared/state/pickers';
import { actionRecord } from './kinds';

/** The labels that every account of the target rows has, each id once, in the labels' order. */
function sharedLabels(ids: number[], labels: readonly Label[]): Label[] {
  const wanted = new Set(ids);
  const owners = new Set(currentModel().rows.filter((r) => wanted.has(r.id)).map((r) => r.accountId));
  const held = [...owners].map((a) => new Set(labels.filter((l) => l.accountId === a).map((l) => l.id)));
  const seen = new Set<string>();
  return labels.filter((l) => owners.has(l.accountId) && held.every((h) => h.has(l.id)) &&
    !seen.has(l.id) && !!seen.add(l.id));
}

export function actionCommands(): Partial<CommandHandlers> {
  const setRead = (read: boolean) => applyAction(actionRecord(read ? 'read' : 'unread', targets(), null));

  return {
    archive: () => applyAction(actionRecord('archive', targets(), null)),
    trash: () => applyAction(actionRecord('trash', targets(), null)),
    setRead,

    toggleRead() {
      const ids = new Set(targets());
      if (ids.size === 0) return;
      setRead(currentModel().rows.some((r) => ids.has(r.id) && r.unread));
    },

    snoozeUntil: (until, ids) => applyAction(actionRecord('snooze', [...ids], until)),
    moveTo: (splitId, ids) => applyAction(actionRecord('move', [...ids], splitId)),

    pickSnooze() {
      const ids = targets();
      if (ids.length > 0) pickSnoozeTime((until) => applyAction(actionRecord('snooze', ids, until)));
    },

    pickSplit() {
      const ids = targets();
      if (ids.length > 0) pickSplitFor(accounts.get().splits, (s) => applyAction(actionRecord('move', ids, s.id)));
    },

    pickLabel(add: boolean) {
      const ids = targets();
      if (ids.length === 0) return;
      const labels = sharedLabels(ids, accounts.get().labels);
      if (labels.length === 0) {
        showError(`There are no labels yet. Make one in Gmail, then press ${keyText(add ? 'label' : 'unlabel')}.`);
        return;
      }
      pickLabelFor(add, labels, (l) => applyAction(actionRecord(add ? 'label' : 'unlabel', ids, l.id)));
    },

    // A thread the page has read (the focused one mostly is) without an unsubscribe link is left as it
    // is; one not read yet leaves at once, and the core decides.
    unsubscribe() {
      const row = focusedThread();
      if (!row) return;
      const known = details.peek(row.id)?.value;
      if (known && !known.messages.some((m) => m.listUnsubscribe)) showError('This thread has no unsubscribe link.');
      else applyAction(actionRecord('unsubscribe', [row.id], null));
    },

    blockSender() {
      const row = focusedThread();
      if (!row) return;
      // Every loaded row of the sender leaves, selected or not: the core trashes all its mail.
      const ids = currentModel().rows.filter((r) => r.senderEmail === row.senderEmail).map((r) => r.id);
      applyAction(actionRecord('block', ids, row.senderEmail));
    },

    undo: undoLast,
  };
}
