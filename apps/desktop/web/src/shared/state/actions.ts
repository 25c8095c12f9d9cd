// The page's one undo stack, and the mailbox actions applied at once in the list shown: the actions
// feature says what each one is (its kinds); a send pushes its own entry.
//
//   applyAction(record);   // the rows change now, then the core is called
//   undoLast();
import { keyText } from '../commands/registry';
import { ipc } from '../ipc/client';
import { createActions } from '../mail/optimistic';
import { currentModel, rememberFocus, setSelection } from './navigation';
import { showError, showToast } from './notices';

const actions = createActions({
  model: currentModel,
  rememberFocus,
  clearSelection: () => setSelection(new Set()),
  showToast: (text, hint) => showToast({ text, hint }),
  showError,
  undoKey: () => keyText('undo'),
  undo: (token) => ipc.undo(token),
});

/** Shows the action in the list at once, then calls the core; a failure puts the rows back. */
export const applyAction = actions.applyAction;
/** Takes back the newest action still on the stack. */
export const undoLast = actions.undoLast;
/** The stack `undoLast` takes from; a send pushes its own entry. */
export const undoStack = actions.stack;
