// Mailbox actions shown before the core answers: the list changes at once, the command follows,
// and a failure puts the rows back. Each action leaves an entry on the undo stack.
//
//   const { applyAction, undoLast } = createActions(deps);
//   applyAction({ title: 'Archive', done: 'Archived.', key: 'E', ids: [4, 9], remove: true,
//     call: () => ipc.archive([4, 9]) });   // rows 4 and 9 leave the list now
//   undoLast();                             // they come back; `undo` follows once archive answered
import type { ThreadRow, UndoToken } from '../ipc/types';
import { errorText } from '../format/errors';
import type { ThreadListModel } from './model';

export interface ActionRecord {
  /** The action's name in its failure message ("Archive"). */
  title: string;
  /** The toast shown at once ("Archived."). */
  done: string;
  /** The display form of the key that runs it again, named in the failure message; null when trying
   * again cannot help. */
  key: string | null;
  ids: number[];
  /** The rows leave the list shown. */
  remove: boolean;
  /** Fields set on the rows when they stay. */
  patch?: Partial<ThreadRow>;
  /** Calls the core; answers the token that undoes the action there. */
  call(): Promise<UndoToken>;
}

/** One step the user can take back. */
export interface UndoEntry {
  undo(): void;
}

export const UNDO_DEPTH = 50;

/** The newest entries, newest last; a push past the depth drops the oldest. */
export class UndoStack<E> {
  private entries: E[] = [];

  constructor(readonly depth: number = UNDO_DEPTH) {}

  get size(): number {
    return this.entries.length;
  }

  push(entry: E): void {
    this.entries.push(entry);
    if (this.entries.length > this.depth) this.entries.shift();
  }

  pop(): E | undefined {
    return this.entries.pop();
  }

  remove(entry: E): void {
    const i = this.entries.lastIndexOf(entry);
    if (i >= 0) this.entries.splice(i, 1);
  }
}

export interface ActionDeps {
  /** The list shown now. */
  model(): ThreadListModel;
  /** Makes `id` the thread the focus goes to when `model` changes next. */
  rememberFocus(model: ThreadListModel, id: number): void;
  clearSelection(): void;
  showToast(text: string, hint?: string | null): void;
  showError(text: string): void;
  /** The display form of the undo command's first key. */
  undoKey(): string;
  /** Calls the core's undo with a token. */
  undo(token: string): Promise<unknown>;
}

export function createActions(deps: ActionDeps) {
  const stack = new UndoStack<UndoEntry>();

  function applyAction(a: ActionRecord): void {
    if (a.ids.length === 0) return;
    // The rows go back into this model even when another list is shown by then.
    const model = deps.model();
    const wanted = new Set(a.ids);
    const before = model.rows.filter((r) => wanted.has(r.id));
    let putBack = () => {};
    if (a.remove) {
      const removed = model.remove(a.ids);
      putBack = () => {
        if (removed.length === 0) return;
        deps.rememberFocus(model, removed[0][1].id);
        model.restore(removed);
      };
    } else if (a.patch) {
      model.patch(a.ids, a.patch);
      putBack = () => {
        for (const r of before) model.patch([r.id], r);
      };
    }
    // An action undone while its command runs, which then fails, is put back once: the second
    // time would pull the focus back to its rows.
    let restored = false;
    const restore = () => {
      if (restored) return;
      restored = true;
      putBack();
    };
    deps.clearSelection();
    deps.showToast(a.done, deps.undoKey());

    const entry: UndoEntry = {
      undo() {
        restore();
        deps.showToast('Undone.');
        // The core can only take back what it has done: wait for the action's own answer.
        void token.then((t) => {
          if (!t) return;
          model.whileChanging(() => deps.undo(t.token)).catch((e) =>
            deps.showError(`Undo failed: ${errorText(e)}. Press ${deps.undoKey()} to try again.`));
        });
      },
    };
    const token: Promise<UndoToken | null> = model.whileChanging(() => new Promise<UndoToken>((ok) => ok(a.call()))).then(
      (t) => t,
      (e) => {
        restore();
        stack.remove(entry);
        deps.showError(`${a.title} failed: ${errorText(e)}.${a.key === null ? '' : ` Press ${a.key} to try again.`}`);
        return null;
      },
    );
    stack.push(entry);
  }

  function undoLast(): void {
    const entry = stack.pop();
    if (!entry) {
      deps.showToast('Nothing to undo.');
      return;
    }
    entry.undo();
  }

  return { stack, applyAction, undoLast };
}
