// The window's own operations: going back, opening sheets and the palette, the tutorial, syncing.
import type { CommandHandlers } from '../shared/commands/registry';
import { keyText } from '../shared/commands/registry';
import { errorText } from '../shared/format/errors';
import { ipc } from '../shared/ipc/client';
import { closeComposer, composer } from '../shared/state/composer';
import { focusList, navigation, setFocus, setOpened, setSearch, setSelection } from '../shared/state/navigation';
import { openOverlay } from '../shared/state/overlays';
import { endTutorial, startTutorial, tutorial } from '../shared/state/tutorial';
import { showError, showToast } from '../shared/state/notices';

export function windowCommands(all: CommandHandlers): Partial<CommandHandlers> {
  return {
    /** Steps back from the innermost thing open: the composer, the thread, a search, the selection, the tutorial. */
    back() {
      if (composer.get()) { all.closeComposer(); return; }
      const { opened, search, selection } = navigation.get();
      if (opened) { setOpened(false); focusList(); return; }
      if (search) { setSearch(null); setFocus(0); focusList(); return; }
      if (selection.size > 0) { setSelection(new Set()); return; }
      if (tutorial.get().step !== null) endTutorial();
    },

    palette: () => openOverlay({ kind: 'palette' }),
    sheet: kind => openOverlay({ kind }),
    tutorial: startTutorial,

    closeComposer,

    syncNow() {
      ipc.syncNow().then(() => showToast({ text: 'Syncing.' }),
        e => showError(`Sync did not start: ${errorText(e)}. Press ${keyText('sync')} to try again.`));
    },
  };
}
