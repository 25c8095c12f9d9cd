import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock } = vi.hoisted(() => ({
  ipcMock: { sendAgain: vi.fn(), discardSend: vi.fn(), syncStatus: vi.fn(), saveSplit: vi.fn() },
}));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock, openUrl: vi.fn() }));

import { type Feature, installFeatures } from '../../shared/commands/features';
import type { CommandHandlers } from '../../shared/commands/registry';
import { fuzzyFilter } from './fuzzy';
import { snoozePresets } from '../../shared/format/snooze';
import type { Account, Draft, Label, ThreadRow } from '../../shared/ipc/types';
import { ThreadListModel } from '../../shared/mail/model';
import { accounts } from '../../shared/state/accounts';
import { composer, type ComposerInit } from '../../shared/state/composer';
import { navigation } from '../../shared/state/navigation';
import { overlays } from '../../shared/state/overlays';
import { sync } from '../../shared/state/sync';
import { paletteItems } from './items';

const acct = (id: number): Account => ({
  id, provider: 'gmail', email: `a${id}@x.test`, displayName: null, syncState: 'idle', lastSyncAt: null,
});
const label = (accountId: number, id: string): Label => ({ accountId, id, name: id.toUpperCase(), kind: 'user', color: null });
const splits = Array.from({ length: 10 }, (_, i) => ({
  id: `s${i}`, name: `S${i}`, position: i, builtin: false, query: null, description: null,
}));
const draft = (id: number, subject: string) => ({ id, subject, state: 'uncertain' }) as Draft;

const moved: [string, readonly number[]][] = [];
const snoozed: [number, readonly number[]][] = [];
/** The page with the operations of the commands named supplied, and the overlays they open built. */
function install(ops: (keyof CommandHandlers)[], extra: Partial<CommandHandlers> = {}) {
  const feature: Feature = {
    name: 'test',
    commands: () => ({ ...Object.fromEntries(ops.map((k) => [k, () => {}])), ...extra }),
    overlays: { pick: () => null, prompt: () => null, palette: () => null },
  };
  installFeatures([feature]);
}

beforeEach(() => {
  moved.length = 0;
  snoozed.length = 0;
  navigation.set({ view: { kind: 'split', id: 's0' }, scope: null, search: null, focus: 0, opened: false, selection: new Set() });
  // No list is read: the mail shown is a fixed list (a titled search, which offers no split).
  showRows([]);
  accounts.set({ appState: 'ready', accounts: [acct(1)], splits: [], labels: [], defaultAccount: null });
  sync.set({ accounts: [], modelReady: true, uncertainDrafts: [], text: null, progress: new Map() });
  composer.set(null);
  install(['move', 'open', 'archive', 'showField', 'compose', 'palette', 'send', 'splitAt']);
});
afterEach(() => installFeatures([]));

function showRows(rows: ThreadRow[]) {
  navigation.update((n) => ({ ...n, search: { query: 'q', model: ThreadListModel.fixed(rows), marks: new Map(), title: 'Fixed' } }));
}
const ids = () => paletteItems().map((i) => i.id);

describe('paletteItems', () => {
  it('lists the commands that work in registry order, moving and opening last, no hidden or composer-only ones', () => {
    expect(ids()).toEqual(['archive', 'compose', 'next', 'prev', 'open', 'account-add', 'remove-1']);
    composer.set({} as ComposerInit);
    expect(ids().slice(0, 5)).toEqual(['archive', 'compose', 'send', 'send-later', 'cc']);
    const archive = paletteItems().find((i) => i.id === 'archive')!;
    expect(archive).toMatchObject({ title: 'Archive', icon: 'archive', hint: 'E' });
  });

  it('"ar" ranks Archive first over every row', () => {
    install(['move', 'open', 'archive', 'trash', 'setRead', 'toggleRead', 'search', 'sheet', 'readSize', 'go', 'syncNow', 'tutorial']);
    accounts.update((a) => ({ ...a, splits, labels: [label(1, 'receipts'), label(1, 'travel')] }));
    expect(fuzzyFilter(paletteItems(), 'ar', (i) => i.title)[0].title).toBe('Archive');
    expect(fuzzyFilter(paletteItems(), 'gi', (i) => i.title)[0].title).toBe('Go to inbox');
  });

  it('puts sends to settle at the very top, the latest listed first, and settles them', async () => {
    sync.update((s) => ({ ...s, uncertainDrafts: [draft(7, 'First'), draft(8, '')] }));
    const items = paletteItems();
    expect(items.slice(0, 4).map((i) => [i.id, i.title, !!i.danger])).toEqual([
      ['again-8', 'Send again: (no subject)', false], ['discard-8', 'Discard: (no subject)', true],
      ['again-7', 'Send again: First', false], ['discard-7', 'Discard: First', true],
    ]);
    ipcMock.discardSend.mockRejectedValue('offline');
    items[1].run();
    await vi.waitFor(() => expect(ipcMock.discardSend).toHaveBeenCalledWith(8));
  });

  it('offers a split of the search shown, but not of a blank or a titled one', () => {
    const search = (query: string, title?: string) => navigation.update((n) => ({
      ...n, search: { query, model: ThreadListModel.fixed([]), marks: new Map(), title },
    }));
    search('  from:shop ');
    expect(ids()[0]).toBe('search-to-split');
    paletteItems()[0].run();
    expect(overlays.get()).toMatchObject({ kind: 'prompt', placeholder: 'Name the split for from:shop' });
    search('   ');
    expect(ids()).not.toContain('search-to-split');
    search('x', 'More like this');
    expect(ids()).not.toContain('search-to-split');
  });

  it('goes to splits (numbered to 9) and to the labels of the scope, each id once', () => {
    accounts.update((a) => ({
      ...a, accounts: [acct(1), acct(2)], splits,
      labels: [label(1, 'travel'), label(2, 'travel'), label(2, 'work')],
    }));
    const items = paletteItems();
    const go = items.filter((i) => i.id.startsWith('go-'));
    expect(go.map((i) => i.hint)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9', undefined]);
    expect(go[0].title).toBe('Go to S0');
    expect(items.filter((i) => i.id.startsWith('label-')).map((i) => i.title)).toEqual(['Go to label TRAVEL', 'Go to label WORK']);
    navigation.update((n) => ({ ...n, scope: 1 }));
    expect(ids().filter((i) => i.startsWith('label-'))).toEqual(['label-travel']);
  });

  it('acts on the focused thread or the selection only when a thread is focused and the action is built', () => {
    accounts.update((a) => ({ ...a, splits: splits.slice(0, 2) }));
    expect(ids().some((i) => i.startsWith('move-') || i.startsWith('snooze-'))).toBe(false);
    showRows([{ id: 5 } as ThreadRow]);
    expect(ids().some((i) => i.startsWith('move-'))).toBe(false); // no feature moves threads yet
    install(['move'], {
      moveTo: (split, ids) => { moved.push([split, ids]); },
      snoozeUntil: (until, ids) => { snoozed.push([until, ids]); },
    });
    navigation.update((n) => ({ ...n, selection: new Set([3, 4]) }));
    const items = paletteItems();
    const rows = items.filter((i) => i.id.startsWith('move-') || i.id.startsWith('snooze-'));
    expect(rows.map((i) => i.title).slice(0, 3)).toEqual(['Move to S0', 'Move to S1', 'Snooze until later today']);
    expect(rows.map((i) => i.hint)).toEqual(['V', 'V', 'H', 'H', 'H', 'H', 'H']);
    expect(rows[3].title).toMatch(/^Snooze until \w{3} \d{1,2} \w{3}$/);
    // The targets are those when the rows were built.
    navigation.update((n) => ({ ...n, selection: new Set() }));
    rows[1].run();
    rows[2].run();
    expect(moved).toEqual([['s1', [3, 4]]]);
    expect(snoozed[0][1]).toEqual([3, 4]);
    expect(Math.abs(snoozed[0][0] - snoozePresets()[0].time)).toBeLessThan(60_000);
  });

  it('scopes, default sender and removal rows for several accounts', () => {
    accounts.update((a) => ({ ...a, accounts: [acct(1), acct(2)], defaultAccount: 2 }));
    navigation.update((n) => ({ ...n, scope: 1 }));
    const tail = paletteItems().slice(-8).map((i) => [i.id, i.title, i.hint ?? '']);
    expect(tail).toEqual([
      ['scope-all', 'Show all accounts', ''],
      ['scope-1', 'Show only a1@x.test', 'Shown'],
      ['default-1', 'Send new mail from a1@x.test by default', ''],
      ['scope-2', 'Show only a2@x.test', ''],
      ['default-2', 'Send new mail from a2@x.test by default', 'Default'],
      ['account-add', 'Add Gmail account', ''],
      ['remove-1', 'Remove a1@x.test', ''],
      ['remove-2', 'Remove a2@x.test', ''],
    ]);
    // A stored default that names no account: the first is the default.
    accounts.update((a) => ({ ...a, defaultAccount: 9 }));
    expect(paletteItems().find((i) => i.hint === 'Default')?.id).toBe('default-1');
  });
});
