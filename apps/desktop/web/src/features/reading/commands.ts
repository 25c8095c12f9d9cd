// Opening the focused thread, moving through its messages, its images, and the reading size.
import type { CommandHandlers } from '../../shared/commands/registry';
import { keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import { invalidateDetails } from '../../shared/mail/loaded';
import { composer } from '../../shared/state/composer';
import { currentModel, focusPane, focusedThread, navigation, setOpened } from '../../shared/state/navigation';
import { showSimilar } from '../../shared/state/search';
import { changeSettings, settings } from '../../shared/state/settings';
import { showError, showToast } from '../../shared/state/notices';
import { stepReadingSize } from '../../shared/format/readingFonts';
import { setBodyOverride, shown } from '../../shared/state/reading';

export function readingCommands(all: CommandHandlers): Partial<CommandHandlers> {
  return {
    open() {
      const row = focusedThread();
      if (!row) return;
      if (navigation.get().opened && !composer.get()) { all.reply('all'); return; }
      setOpened(true);
      focusPane();
      if (row.unread) {
        const model = currentModel();
        model.patch([row.id], { unread: false });
        ipc.markRead([row.id], true).catch(() => model.patch([row.id], { unread: true }));
      }
    },

    showImages(always: boolean) {
      const { detail, body } = shown();
      if (!detail || !body) return;
      const id = body.messageId;
      (async () => {
        if (always) await ipc.allowRemoteImages(id);
        setBodyOverride(await ipc.getMessageBody(id, true));
        if (always) {
          invalidateDetails([detail.thread.id]);
          showToast({ text: 'Allowed.' });
        }
      })().catch(e => showError(`Images did not load: ${errorText(e)}. Press ${keyText('images')} to try again.`));
    },

    moreLikeThis() {
      const { detail, body } = shown();
      if (!body) return;
      const message = detail?.messages.find(m => m.id === body.messageId);
      showSimilar(body.messageId, message?.subject ?? detail?.thread.subject ?? '');
    },

    messageStep(step: number) {
      const { detail, body } = shown();
      if (!detail || !body) return;
      const at = detail.messages.findIndex(m => m.id === body.messageId);
      const target = at < 0 ? undefined : detail.messages[at + step];
      if (!target) return;
      ipc.getMessageBody(target.id, false).then(setBodyOverride, e =>
        showError(`The message did not load: ${errorText(e)}. Press ${keyText(step > 0 ? 'next-message' : 'prev-message')} to try again.`));
    },

    readSize(step: number) {
      const cur = settings.get().readingSize;
      const next = stepReadingSize(cur, step);
      if (next !== cur) changeSettings({ readingSize: next }, { quiet: true });
    },
  };
}
