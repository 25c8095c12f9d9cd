// Moving through the list, selecting, going to views and splits, and making, renaming and deleting splits.
import type { CommandHandlers } from '../../shared/commands/registry';
import { keyText } from '../../shared/commands/registry';
import { accounts, labelsInScope } from '../../shared/state/accounts';
import {
  currentModel, focusedThread, goToView, navigation, rangeSelect, selectAll, setFocus, toggleSelect,
} from '../../shared/state/navigation';
import { openOverlay } from '../../shared/state/overlays';
import { showError } from '../../shared/state/notices';
import { createSplit, deleteSplit, renameSplit, shownSplit } from '../../shared/state/splits';

export function listCommands(): Partial<CommandHandlers> {
  const clamp = (i: number) => Math.max(0, Math.min(Math.max(0, currentModel().count() - 1), i));

  const move = (step: number) => {
    const next = clamp(navigation.get().focus + step);
    currentModel().ensure(next);
    setFocus(next);
  };

  return {
    move,

    toggleSelect() {
      const row = focusedThread();
      if (row) toggleSelect(row.id);
    },

    extendSelection(step: number) {
      const { focus, opened } = navigation.get();
      if (!focusedThread() || opened) return;
      const target = clamp(focus + step);
      rangeSelect(target);
      move(target - focus);
    },

    selectAll() {
      const model = currentModel();
      if (navigation.get().opened || model.rows.length === 0) return;
      model.ensure(model.count());
      selectAll();
    },

    go: kind => goToView({ kind }),

    pickLabelView() {
      const labels = labelsInScope(navigation.get().scope);
      if (labels.length === 0) {
        showError(`There are no labels yet. Make one in Gmail, then press ${keyText('go-label')}.`);
        return;
      }
      openOverlay({
        kind: 'pick',
        placeholder: 'Go to label',
        items: labels.map(l => ({
          id: l.id, title: l.name, icon: 'tag', run: () => goToView({ kind: 'label', id: l.id }),
        })),
      });
    },

    splitStep(step: number) {
      const { splits } = accounts.get();
      const { search, view } = navigation.get();
      const n = splits.length;
      if (n === 0) return;
      const at = !search && view.kind === 'split' ? splits.findIndex(s => s.id === view.id) : -1;
      const next = at < 0 ? 0 : (((at + step) % n) + n) % n;
      goToView({ kind: 'split', id: splits[next].id });
    },

    splitAt(index: number) {
      const s = accounts.get().splits[index];
      if (s) goToView({ kind: 'split', id: s.id });
    },

    newSplit() {
      openOverlay({
        kind: 'prompt', placeholder: 'Name the split', submit: (name) => openOverlay({
          kind: 'prompt', placeholder: 'Describe what belongs in it, in one sentence', submit: (description) => openOverlay({
            kind: 'prompt', placeholder: 'A search that fills it, like from:receipts@ (Enter to skip)', allowEmpty: true,
            submit: (query) => void createSplit({ name, description, query: query === '' ? null : query }, 'new-split'),
          }),
        }),
      });
    },

    renameSplit() {
      const split = shownSplit();
      if (!split) {
        showError(`Go to a split first, then press ${keyText('rename-split')}.`);
        return;
      }
      openOverlay({ kind: 'prompt', placeholder: 'New name', initial: split.name, submit: (name) => void renameSplit(split, name) });
    },

    deleteSplit() {
      const split = shownSplit();
      if (!split) {
        showError(`Go to a split first, then press ${keyText('delete-split')}.`);
        return;
      }
      if (split.builtin) {
        showError(`${split.name} is built in and stays. Press ${keyText('new-split')} to make a new split.`);
        return;
      }
      openOverlay({
        kind: 'pick', placeholder: `Delete ${split.name}? Its mail goes back to People.`, items: [
          { id: 'delete', title: `Delete ${split.name}`, icon: 'trash', danger: true, run: () => void deleteSplit(split) },
          { id: 'keep', title: 'Keep it', icon: 'split', run: () => {} },
        ],
      });
    },
  };
}
