// Each mailbox action of the page: what it is called, whether its rows leave the list shown, how a
// row it keeps changes, and the command that carries it out.
//
//   applyAction(actionRecord('archive', targets(), null));
//   applyAction(actionRecord('move', ids, 'news'));   // also the palette's "Move to News"
import { keyText } from '../../shared/commands/registry';
import { ipc } from '../../shared/ipc/client';
import type { ThreadRow, UndoToken, View } from '../../shared/ipc/types';
import type { ActionRecord } from '../../shared/mail/optimistic';
import { navigation } from '../../shared/state/navigation';

/** Each action and what it needs besides the thread ids. */
export interface ActionArgs {
  archive: null;
  trash: null;
  read: null;
  unread: null;
  /** Until when, in ms. */
  snooze: number;
  /** The split's id. */
  move: string;
  /** The label's id. */
  label: string;
  unlabel: string;
  unsubscribe: null;
  /** The sender's address. */
  block: string;
}
export type ActionKind = keyof ActionArgs;

/** What the list shown is: the rows an action removes depend on it. */
export interface Where {
  search: boolean;
  view: View;
}

/** Whether an archive or a snooze takes its rows out of the list shown. */
export function removesFromView(kind: 'archive' | 'snooze', w: Where): boolean {
  // A search lists mail wherever it is, so nothing leaves it.
  if (w.search) return false;
  return w.view.kind === 'inbox' || w.view.kind === 'split' || (kind === 'archive' && w.view.kind === 'snoozed');
}

interface ActionSpec<A> {
  title: string;
  done: string;
  /** The command whose key the failure message names; null when trying again cannot help. */
  command: string | null;
  leaves(w: Where, arg: A): boolean;
  patch?(arg: A): Partial<ThreadRow>;
  call(ids: number[], arg: A): Promise<UndoToken>;
}

const ACTIONS: { [K in ActionKind]: ActionSpec<ActionArgs[K]> } = {
  archive: {
    title: 'Archive', done: 'Archived.', command: 'archive',
    leaves: (w) => removesFromView('archive', w), call: (ids) => ipc.archive(ids),
  },
  trash: { title: 'Delete', done: 'Deleted.', command: 'trash', leaves: () => true, call: (ids) => ipc.trash(ids) },
  read: {
    title: 'Mark read', done: 'Read.', command: 'read',
    leaves: () => false, patch: () => ({ unread: false }), call: (ids) => ipc.markRead(ids, true),
  },
  unread: {
    title: 'Mark unread', done: 'Unread.', command: 'unread',
    leaves: () => false, patch: () => ({ unread: true }), call: (ids) => ipc.markRead(ids, false),
  },
  snooze: {
    title: 'Snooze', done: 'Snoozed.', command: 'snooze',
    leaves: (w) => removesFromView('snooze', w), call: (ids, until) => ipc.snooze(ids, until),
  },
  move: {
    title: 'Move', done: 'Moved.', command: 'move',
    leaves: (w, split) => !w.search && w.view.kind === 'split' && w.view.id !== split,
    patch: (split) => ({ splitId: split }),
    call: (ids, split) => ipc.moveToSplit(ids, split),
  },
  label: {
    title: 'Label', done: 'Labelled.', command: 'label',
    leaves: () => false, call: (ids, label) => ipc.addLabel(ids, label),
  },
  unlabel: {
    title: 'Remove label', done: 'Label removed.', command: 'unlabel',
    leaves: (w, label) => !w.search && w.view.kind === 'label' && w.view.id === label,
    call: (ids, label) => ipc.removeLabel(ids, label),
  },
  unsubscribe: {
    // The core refuses only a thread whose link it cannot follow: the same press would fail again.
    title: 'Unsubscribe', done: 'Unsubscribed.', command: null,
    leaves: (w) => removesFromView('archive', w), call: (ids) => ipc.unsubscribe(ids[0]),
  },
  block: {
    title: 'Block', done: 'Blocked.', command: 'block',
    leaves: () => true, call: (_ids, sender) => ipc.blockSender(sender),
  },
};

function whereNow(): Where {
  const { search, view } = navigation.get();
  return { search: search !== null, view };
}

/** The action of `kind` on `ids`, as the list shown now takes it. */
export function actionRecord<K extends ActionKind>(kind: K, ids: number[], arg: ActionArgs[K]): ActionRecord {
  const s = ACTIONS[kind];
  const remove = s.leaves(whereNow(), arg);
  return {
    title: s.title,
    done: s.done,
    key: s.command === null ? null : keyText(s.command),
    ids,
    remove,
    patch: remove ? undefined : s.patch?.(arg),
    call: () => s.call(ids, arg),
  };
}
