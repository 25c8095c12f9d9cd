// The mailbox actions' commands: archive, delete, read and unread, snooze, move, labels,
// unsubscribe and block, each shown in the list at once and undone with the undo command.
import type { CommandHandlers } from '../../shared/commands/registry';
import { keyText } from '../../shared/commands/registry';
import { presetLabel, snoozePresets } from '../../shared/format/snooze';
import type { Label } from '../../shared/ipc/types';
import { accounts } from '../../shared/state/accounts';
import { actionRecord, applyAction, targets, undoLast } from '../../shared/state/actions';
import { currentModel, focusedThread } from '../../shared/state/navigation';
import { showError } from '../../shared/state/notices';
import { openOverlay } from '../../shared/state/overlays';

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

    pickSnooze() {
      const ids = targets();
      if (ids.length === 0) return;
      openOverlay({
        kind: 'pick',
        placeholder: 'Snooze until',
        items: snoozePresets().map((p) => ({
          id: p.title, title: p.title, hint: presetLabel(p.time), icon: 'clock',
          run: () => applyAction(actionRecord('snooze', ids, p.time)),
        })),
      });
    },

    pickSplit() {
      const ids = targets();
      if (ids.length === 0) return;
      openOverlay({
        kind: 'pick',
        placeholder: 'Move to split',
        items: accounts.get().splits.map((s, i) => ({
          id: s.id, title: `Move to ${s.name}`, hint: String(i + 1), icon: 'move',
          run: () => applyAction(actionRecord('move', ids, s.id)),
        })),
      });
    },

    pickLabel(add: boolean) {
      const ids = targets();
      if (ids.length === 0) return;
      const labels = sharedLabels(ids, accounts.get().labels);
      if (labels.length === 0) {
        showError(`There are no labels yet. Make one in Gmail, then press ${keyText(add ? 'label' : 'unlabel')}.`);
        return;
      }
      openOverlay({
        kind: 'pick',
        placeholder: add ? 'Add label' : 'Remove label',
        items: labels.map((l) => ({
          id: l.id, title: l.name, icon: 'tag',
          run: () => applyAction(actionRecord(add ? 'label' : 'unlabel', ids, l.id)),
        })),
      });
    },

    unsubscribe() {
      const row = focusedThread();
      if (row) applyAction(actionRecord('unsubscribe', [row.id], null));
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
