// Starting a new message, a reply or a forward, the composer's fields and files, and snippets.
import type { CommandHandlers, ReplyMode } from '../../shared/commands/registry';
import { keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import type { Snippet } from '../../shared/ipc/types';
import { details } from '../../shared/mail/loaded';
import { accounts, defaultAccount } from '../../shared/state/accounts';
import { composerHandle, emptyInit, initFromDraft, openComposer } from '../../shared/state/composer';
import { focusedThread, navigation } from '../../shared/state/navigation';
import { showError } from '../../shared/state/notices';
import { openOverlay } from '../../shared/state/overlays';
import { pickSendTime } from '../../shared/state/pickers';
import { shown } from '../../shared/state/reading';
import { expandPlaceholders } from './placeholders';
import { sendFromComposer } from './send';

let snippets: Snippet[] = [];

const loadSnippets = () => ipc.listSnippets().then((list) => (snippets = list));

function open(init: Parameters<typeof openComposer>[0]): void {
  openComposer(init);
  if (snippets.length === 0) loadSnippets().catch(() => {});
}

/** The snippet's body, its placeholders filled for the open composer's recipient and sender, goes in. */
function insertSnippet(s: Snippet): void {
  const h = composerHandle();
  if (!h) return;
  const list = accounts.get().accounts;
  const from = list.find((a) => a.id === h.account()) ?? list[0];
  h.insert(expandPlaceholders(s.body, h.recipient(), from?.displayName ?? '', new Date()));
}

/** Offers the snippets (loading them first when none are known) for the open composer. */
export function pickSnippet(): void {
  if (!composerHandle()) return;
  (snippets.length > 0 ? Promise.resolve(snippets) : loadSnippets()).then((list) => {
    openOverlay({
      kind: 'pick', placeholder: 'Insert snippet', items: list.map((s) => ({
        id: String(s.id), title: s.name, hint: s.shortcut ? `;${s.shortcut}` : undefined, icon: 'pen',
        run: () => insertSnippet(s),
      })),
    });
  }, (e) => showError(`Snippets did not load: ${errorText(e)}. Press ${keyText('snippet')} to try again.`));
}

export function composerCommands(): Partial<CommandHandlers> {
  return {
    compose() {
      const { accounts: list, defaultAccount: stored } = accounts.get();
      open(emptyInit(defaultAccount(list, navigation.get().scope, stored)));
    },

    /** Answers the message shown in the pane (the one stepped to), else the focused thread's own. */
    reply(mode: ReplyMode) {
      const row = focusedThread();
      if (!row) return;
      (async () => {
        const { detail, body } = shown();
        const messageId = detail?.thread.id === row.id && body ? body.messageId : (await details.load(row.id)).body.messageId;
        const draft = mode === 'forward' ? await ipc.forward(messageId) : await ipc.reply(messageId, mode === 'all');
        open(initFromDraft(draft, { focus: mode === 'forward' ? 'to' : 'body', fresh: true }));
      })().catch((e) => showError(`The thread did not load: ${errorText(e)}. Press ${keyText('reply')} to try again.`));
    },

    send(later: boolean) {
      if (!composerHandle()) return;
      if (later) pickSendTime((at) => void sendFromComposer(at));
      else void sendFromComposer(null);
    },

    showField: (f) => composerHandle()?.showField(f),
    attach: () => composerHandle()?.attach(),
    pickSnippet,
  };
}
