// The palette's rows, built from the page's state each time it is drawn open: sends to settle, the
// search to keep as a split or to save, the commands that work, then going to splits, the saved
// searches, acting on the focused thread, going to labels, and the accounts.
import { commandWorks, runCommand, suppliedHandler } from '../../shared/commands/features';
import type { PickItem } from '../../shared/commands/overlay';
import { CommandRegistry, displayKey, keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { presetLabel, snoozePresets } from '../../shared/format/snooze';
import { ipc } from '../../shared/ipc/client';
import type { Account } from '../../shared/ipc/types';
import {
  accounts, confirmRemoveAccount, labelsInScope, saveDefaultAccount, startSignIn,
} from '../../shared/state/accounts';
import { composer } from '../../shared/state/composer';
import { focusedThread, goToView, navigation, setScope, targets } from '../../shared/state/navigation';
import { showError, showToast } from '../../shared/state/notices';
import { openOverlay } from '../../shared/state/overlays';
import { deleteSavedSearch, openSavedSearch, saveSearch, savedSearches } from '../../shared/state/search';
import { createSplit } from '../../shared/state/splits';
import { refreshSyncStatus, sync } from '../../shared/state/sync';

const COMPOSER_ONLY = new Set(['send', 'send-later', 'cc', 'bcc', 'attach', 'snippet']);
// Moving and opening have their own keys everywhere; they would only crowd the top of the list.
const LAST = new Set(['next', 'prev', 'open', 'back', 'select']);

function settleSend(call: Promise<unknown>, title: string, done: string): void {
  call.then(
    () => { showToast({ text: done }); refreshSyncStatus(); },
    (e) => showError(`${title} failed: ${errorText(e)}. Press ${keyText('palette')} to try again.`),
  );
}

function uncertainSendItems(): PickItem[] {
  // The latest listed first.
  return [...sync.get().uncertainDrafts].reverse().flatMap((d) => {
    const subject = d.subject || '(no subject)';
    return [
      { id: `again-${d.id}`, title: `Send again: ${subject}`, icon: 'send',
        run: () => settleSend(ipc.sendAgain(d.id), 'Send again', 'Sending.') },
      { id: `discard-${d.id}`, title: `Discard: ${subject}`, icon: 'trash', danger: true,
        run: () => settleSend(ipc.discardSend(d.id), 'Discard', 'Discarded.') },
    ];
  });
}

function searchItems(): PickItem[] {
  const { search } = navigation.get();
  const query = search?.query.trim() ?? '';
  if (!search || search.title !== undefined || query === '') return [];
  return [{
    id: 'search-to-split', title: 'Make this a split', icon: 'split',
    // A core without splits made from queries leaves the palette as it was.
    run: () => openOverlay({ kind: 'prompt', placeholder: `Name the split for ${query}`, submit: (name) => void createSplit({ name, query, description: null }, 'palette', { quietWhenMissing: true }) }),
  }, {
    id: 'search-save', title: 'Save this search', icon: 'search',
    run: () => openOverlay({ kind: 'prompt', placeholder: `Name the search for ${query}`, submit: (name) => saveSearch(name, query) }),
  }];
}

function savedSearchItems(): PickItem[] {
  const list = savedSearches.get();
  return [
    ...list.map((s): PickItem => ({ id: `saved-${s.id}`, title: `Search ${s.name}`, hint: s.query, icon: 'search', run: () => openSavedSearch(s) })),
    ...list.map((s): PickItem => ({
      id: `saved-delete-${s.id}`, title: `Delete saved search ${s.name}`, icon: 'trash', danger: true, run: () => deleteSavedSearch(s),
    })),
  ];
}

function commandItems(): PickItem[] {
  const composing = composer.get() !== null;
  const shown = CommandRegistry.filter((c) =>
    !c.hidden && (composing || !COMPOSER_ONLY.has(c.id)) && commandWorks(c.id));
  return [...shown.filter((c) => !LAST.has(c.id)), ...shown.filter((c) => LAST.has(c.id))].map((c) => ({
    id: c.id, title: c.title, icon: c.icon, hint: displayKey(c.keys[0]), run: () => runCommand(c.id, performance.now()),
  }));
}

function threadItems(now: number): PickItem[] {
  if (!focusedThread()) return [];
  const ids = targets();
  const moveTo = suppliedHandler('moveTo');
  const snoozeUntil = suppliedHandler('snoozeUntil');
  const out: PickItem[] = [];
  if (moveTo) {
    for (const s of accounts.get().splits) {
      out.push({ id: `move-${s.id}`, title: `Move to ${s.name}`, hint: keyText('move'), icon: 'move', run: () => moveTo(s.id, ids) });
    }
  }
  if (snoozeUntil) {
    for (const p of snoozePresets(now)) {
      const when = p.title === 'Later today' ? 'later today' : presetLabel(p.time).split(',')[0];
      out.push({ id: `snooze-${p.title}`, title: `Snooze until ${when}`, hint: keyText('snooze'), icon: 'clock', run: () => snoozeUntil(p.time, ids) });
    }
  }
  return out;
}

function labelItems(scope: number | null): PickItem[] {
  return labelsInScope(scope).map((l) => ({
    id: `label-${l.id}`, title: `Go to label ${l.name}`, icon: 'tag', run: () => goToView({ kind: 'label', id: l.id }),
  }));
}

/** The account new mail is sent from when no scope is set: the stored default when it names an account, else the first. */
function defaultSender(list: readonly Account[], stored: number | null): number | null {
  return list.find((a) => a.id === stored)?.id ?? list[0]?.id ?? null;
}

function accountItems(list: readonly Account[], scope: number | null, stored: number | null): PickItem[] {
  const out: PickItem[] = [];
  if (list.length > 1) {
    out.push({ id: 'scope-all', title: 'Show all accounts', icon: 'tray', hint: scope === null ? 'Shown' : undefined, run: () => setScope(null) });
    const sender = defaultSender(list, stored);
    for (const a of list) {
      out.push(
        { id: `scope-${a.id}`, title: `Show only ${a.email}`, icon: 'tray', hint: scope === a.id ? 'Shown' : undefined, run: () => setScope(a.id) },
        { id: `default-${a.id}`, title: `Send new mail from ${a.email} by default`, icon: 'send',
          hint: sender === a.id ? 'Default' : undefined, run: () => saveDefaultAccount(a.id) },
      );
    }
  }
  out.push({ id: 'account-add', title: 'Add Gmail account', icon: 'mail', run: startSignIn });
  for (const a of list) {
    out.push({ id: `remove-${a.id}`, title: `Remove ${a.email}`, icon: 'trash', danger: true, run: () => confirmRemoveAccount(a) });
  }
  return out;
}

/** Every row of the palette for the page's state now, in order. */
export function paletteItems(now: number = Date.now()): PickItem[] {
  const { splits, accounts: list, defaultAccount } = accounts.get();
  const { scope } = navigation.get();
  return [
    ...uncertainSendItems(),
    ...searchItems(),
    ...commandItems(),
    ...splits.map((s, i) => ({
      id: `go-${s.id}`, title: `Go to ${s.name}`, icon: 'split' as const, hint: i < 9 ? String(i + 1) : undefined,
      run: () => goToView({ kind: 'split', id: s.id }),
    })),
    ...savedSearchItems(),
    ...threadItems(now),
    ...labelItems(scope),
    ...accountItems(list, scope, defaultAccount),
  ];
}
