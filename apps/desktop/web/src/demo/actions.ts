// The demo's answers to what the core's actions answer: changes to threads, each with its undo.
import type { UndoToken } from '../shared/ipc/types';
import { type Commands, type Mailbox, SCAN_CAP, type ThreadChange, fail } from './mailbox';

/** Applies `change` to each thread, tells the page, and answers the token that undoes it all. */
function threadAction(m: Mailbox, ids: number[], description: string,
  change: (id: number, current: ThreadChange) => ThreadChange): UndoToken {
  const list = Array.isArray(ids) ? ids : [];
  const before = new Map<number, ThreadChange | undefined>();
  for (const id of list) {
    const cur = m.changes.get(id);
    if (!before.has(id)) before.set(id, cur ? { ...cur } : undefined);
    m.changes.set(id, { ...cur, ...change(id, cur ?? {}) });
  }
  const token = `demo-${m.take()}`;
  m.undoActions.set(token, () => {
    for (const [id, o] of before) {
      if (o) m.changes.set(id, o);
      else m.changes.delete(id);
    }
    m.bus.emit({ type: 'threadsChanged', threadIds: [...list] });
  });
  m.bus.emit({ type: 'threadsChanged', threadIds: [...list] });
  return { token, description, expiresAt: Date.now() + 30_000 };
}

export function actionCommands(m: Mailbox): Commands {
  return {
    archive: (a) => threadAction(m, a.threadIds, 'Archived.', () => ({ inInbox: false })),
    trash: (a) => threadAction(m, a.threadIds, 'Deleted.', () => ({ trashed: true, inInbox: false })),
    mark_read: (a) =>
      threadAction(m, a.threadIds, a.read ? 'Marked read.' : 'Marked unread.', () => ({ unread: !a.read })),
    add_label: (a) =>
      threadAction(m, a.threadIds, 'Labelled.', (_id, cur) => ({
        labels: (cur.labels ?? []).includes(a.labelId) ? cur.labels : [...(cur.labels ?? []), a.labelId],
      })),
    remove_label: (a) =>
      threadAction(m, a.threadIds, 'Label removed.', (_id, cur) => ({
        labels: (cur.labels ?? []).filter((l) => l !== a.labelId),
      })),
    snooze: (a) => threadAction(m, a.threadIds, 'Snoozed.', () => ({ snoozedUntil: a.until })),
    move_to_split: (a) => {
      if (!m.splits.some((s) => s.id === a.splitId)) fail(`not found: split ${a.splitId}`);
      return threadAction(m, a.threadIds, 'Moved.', () => ({ splitId: a.splitId }));
    },
    block_sender: (a) => {
      const ids: number[] = [];
      for (let p = 0, n = Math.min(m.total(), SCAN_CAP); p < n; p++) {
        const row = m.rowAt(p);
        if (row.senderEmail === a.sender) ids.push(row.id);
      }
      return threadAction(m, ids, 'Blocked.', () => ({ trashed: true, inInbox: false }));
    },
    unsubscribe: (a) => threadAction(m, [a.threadId], 'Unsubscribed.', () => ({ inInbox: false })),
    undo: (a) => {
      const action = m.undoActions.get(a.token) ?? fail('not found: nothing to undo');
      m.undoActions.delete(a.token);
      action();
      return null;
    },
    allow_remote_images: (a) => {
      const row = m.rowOfMessage(a.messageId, `not found: message ${a.messageId}`);
      m.remoteSenders.add(row.senderEmail);
      return null;
    },
  };
}
