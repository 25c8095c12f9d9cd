// Command handlers: moving, opening, selecting, reading, going to views, sheets and syncing.
// Other handler groups (mailbox actions, search, composer) plug in with `addHandlers`.

import { ipc } from '../ipc/client';
import type { Label } from '../ipc/types';
import type { Overlay, RootApi } from '../app/rootApi';
import { stepReadingSize } from '../reading/settings';
import { type Command, type CommandHandlers, type SheetKind, keyOf } from './registry';

type OverlayKind = Overlay['kind'];

export type HandlerFactory = (root: RootApi, all: CommandHandlers) => Partial<CommandHandlers>;

const factories: HandlerFactory[] = [];

/** Adds a group of handlers; later groups win over earlier ones for the same operation. */
export function addHandlers(f: HandlerFactory): void {
  factories.push(f);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const noop = () => {};

/** The full handler object for this render of the root. */
export function assembleHandlers(root: RootApi): CommandHandlers {
  const own = {} as CommandHandlers;
  // Groups reach each other's operations through this same object, so an operation that no group
  // supplies yet does nothing instead of failing.
  const all = new Proxy(own, { get: (t, k) => (t as unknown as Record<string | symbol, unknown>)[k] ?? noop });
  Object.assign(own, navigationHandlers(root, all));
  for (const f of factories) Object.assign(own, f(root, all));
  return all;
}

/** The overlay each handler that opens one opens, from the argument the command passes. */
const OPENS: Partial<Record<keyof CommandHandlers, (arg: unknown) => OverlayKind>> = {
  palette: () => 'palette',
  sheet: kind => kind as SheetKind,
  pickLabelView: () => 'pick',
};

/** Whether a command does anything yet: some group supplies its handler, and the overlay it opens is built. */
export function commandWorks(c: Command, handlers: CommandHandlers, overlayBuilt: (kind: OverlayKind) => boolean): boolean {
  let name = '';
  let arg: unknown;
  c.run(new Proxy({} as CommandHandlers, { get: (_, k) => (a: unknown) => { name = String(k); arg = a; } }));
  if (!(name in handlers)) return false;
  const opens = OPENS[name as keyof CommandHandlers];
  return !opens || overlayBuilt(opens(arg));
}

export function navigationHandlers(root: RootApi, all: CommandHandlers): Partial<CommandHandlers> {
  const model = root.currentModel;
  const last = () => Math.max(0, model.count() - 1);
  const clamp = (i: number) => Math.max(0, Math.min(last(), i));

  const move = (step: number) => {
    const next = clamp(root.focus + step);
    model.ensure?.(next);
    root.setFocus(next);
  };

  return {
    move,

    open() {
      const row = root.focusedThread;
      if (!row) return;
      if (root.opened && !root.composerInit) { all.reply('all'); return; }
      root.setOpened(true);
      root.focusPane();
      if (row.unread) {
        model.patch?.([row.id], { unread: false });
        ipc.markRead([row.id], true).catch(() => model.patch?.([row.id], { unread: true }));
      }
    },

    back() {
      if (root.composerInit) { all.closeComposer(); return; }
      if (root.opened) { root.setOpened(false); root.focusList(); return; }
      if (root.search) { root.setSearch(null); root.setFocus(0); root.focusList(); return; }
      if (root.selection.size > 0) { root.setSelection(new Set()); return; }
      if (root.tutorialStep !== null) root.endTutorial();
    },

    toggleSelect() {
      const row = root.focusedThread;
      if (row) root.toggleSelect(row.id);
    },

    extendSelection(step: number) {
      if (!root.focusedThread || root.opened) return;
      const target = clamp(root.focus + step);
      root.rangeSelect(target);
      move(target - root.focus);
    },

    selectAll() {
      if (root.opened || model.rows.length === 0) return;
      model.ensure?.(model.count());
      root.selectAll();
    },

    showImages(always: boolean) {
      const detail = root.detailShown;
      const body = root.bodyShown;
      if (!detail || !body) return;
      const id = body.messageId;
      (async () => {
        if (always) await ipc.allowRemoteImages(id);
        root.setBodyOverride(await ipc.getMessageBody(id, true));
        if (always) {
          root.detailCache.invalidate([detail.thread.id]);
          root.showToast({ text: 'Allowed.' });
        }
      })().catch(e => root.showError(`Images did not load: ${errorText(e)}. Press ${keyOf('images')} to try again.`));
    },

    messageStep(step: number) {
      const detail = root.detailShown;
      const body = root.bodyShown;
      if (!detail || !body) return;
      const at = detail.messages.findIndex(m => m.id === body.messageId);
      const target = at < 0 ? undefined : detail.messages[at + step];
      if (!target) return;
      ipc.getMessageBody(target.id, false).then(root.setBodyOverride, e =>
        root.showError(`The message did not load: ${errorText(e)}. Press ${keyOf(step > 0 ? 'next-message' : 'prev-message')} to try again.`));
    },

    palette: () => root.openOverlay('palette'),
    sheet: kind => root.openOverlay(kind),

    readSize(step: number) {
      const cur = root.settings.readingSize;
      const next = stepReadingSize(cur, step);
      if (next !== cur) root.changeSettings({ readingSize: next }, { quiet: true });
    },

    go: kind => root.goToView({ kind }),

    pickLabelView() {
      const seen = new Set<string>();
      const labels: Label[] = root.labels.filter(l =>
        (root.scope === null || l.accountId === root.scope) && !seen.has(l.id) && !!seen.add(l.id));
      if (labels.length === 0) {
        root.showError(`There are no labels yet. Make one in Gmail, then press ${keyOf('go-label')}.`);
        return;
      }
      root.openOverlay('pick', {
        placeholder: 'Go to label',
        items: labels.map(l => ({
          id: l.id, title: l.name, icon: 'tag', run: () => root.goToView({ kind: 'label', id: l.id }),
        })),
      });
    },

    splitStep(step: number) {
      const n = root.splits.length;
      if (n === 0) return;
      const at = !root.search && root.view.kind === 'split'
        ? root.splits.findIndex(s => s.id === (root.view as { id: string }).id) : -1;
      const next = at < 0 ? 0 : (((at + step) % n) + n) % n;
      root.goToView({ kind: 'split', id: root.splits[next].id });
    },

    splitAt(index: number) {
      const s = root.splits[index];
      if (s) root.goToView({ kind: 'split', id: s.id });
    },

    tutorial: () => root.startTutorial(),

    // The composer's own group replaces this with a close that saves the draft.
    closeComposer: () => root.setComposerInit(null),

    syncNow() {
      ipc.syncNow().then(() => root.showToast({ text: 'Syncing.' }),
        e => root.showError(`Sync did not start: ${errorText(e)}. Press ${keyOf('sync')} to try again.`));
    },
  };
}
