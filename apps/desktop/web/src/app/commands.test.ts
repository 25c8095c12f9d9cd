import { beforeEach, describe, expect, it, vi } from 'vitest';

// Every operation the commands reach is recorded, in the words of the window it changes.
const { ipcMock, calls, opened, shownNow } = vi.hoisted(() => ({
  ipcMock: {
    markRead: vi.fn(), getMessageBody: vi.fn(), allowRemoteImages: vi.fn(), syncNow: vi.fn(), archive: vi.fn(),
    trash: vi.fn(), snooze: vi.fn(), moveToSplit: vi.fn(), addLabel: vi.fn(), removeLabel: vi.fn(),
    blockSender: vi.fn(), unsubscribe: vi.fn(), undo: vi.fn(), listSnippets: vi.fn(), reply: vi.fn(), forward: vi.fn(),
    deleteDraft: vi.fn(), saveSplit: vi.fn(), deleteSplit: vi.fn(), listAccounts: vi.fn(), listSplits: vi.fn(), listLabels: vi.fn(),
    getThread: vi.fn(),
  },
  calls: [] as string[],
  opened: [] as OverlayRequest[],
  shownNow: { detail: null as unknown, body: null as unknown },
}));
vi.mock('../shared/ipc/client', () => ({ ipc: ipcMock, openUrl: vi.fn() }));
vi.mock('../shared/state/navigation', async (original) => {
  const m = await original<typeof import('../shared/state/navigation')>();
  const model = () => (globalThis as unknown as { __model: ThreadListModel }).__model;
  return {
    ...m,
    currentModel: model,
    focusedThread: () => model().rows[m.navigation.get().focus] ?? null,
    targets() {
      const { selection, focus } = m.navigation.get();
      const row = model().rows[focus];
      return selection.size > 0 ? [...selection] : row ? [row.id] : [];
    },
    setFocus(i: number) { m.setFocus(i); calls.push(`focus ${i}`); },
    setOpened(o: boolean) { m.setOpened(o); calls.push(`opened ${o}`); },
    goToView(v: { kind: string; id?: string }) { calls.push(`go ${v.kind}${v.id ? ` ${v.id}` : ''}`); },
    setSelection(ids: Set<number>) { m.setSelection(ids); calls.push(`selection ${[...ids]}`); },
    focusPane() { calls.push('focus pane'); },
    focusList() {}, toggleSelect() {}, rangeSelect() {}, selectAll() {},
  };
});
vi.mock('../shared/state/settings', async (original) => ({
  ...await original<typeof import('../shared/state/settings')>(),
  changeSettings(c: object, o: object) { calls.push(`settings ${JSON.stringify(c)} ${JSON.stringify(o)}`); },
}));
vi.mock('../shared/state/notices', () => ({
  showError(t: string) { calls.push(`error ${t}`); },
  showToast(t: { text: string; hint?: string }) { calls.push(`toast ${t.text}${t.hint ? ` [${t.hint}]` : ''}`); },
}));
vi.mock('../shared/mail/loaded', async (original) => ({
  ...await original<typeof import('../shared/mail/loaded')>(),
  invalidateDetails(ids: number[]) { calls.push(`invalidate ${ids}`); },
}));
vi.mock('../shared/state/tutorial', async (original) => ({
  ...await original<typeof import('../shared/state/tutorial')>(),
  endTutorial() { calls.push('tutorial ends'); },
  startTutorial() {},
}));
vi.mock('../shared/state/overlays', async (original) => ({
  ...await original<typeof import('../shared/state/overlays')>(),
  openOverlay(o: OverlayRequest) { calls.push(`overlay ${o.kind}`); opened.push(o); },
}));
vi.mock('../shared/state/reading', async (original) => ({
  ...await original<typeof import('../shared/state/reading')>(),
  shown: () => shownNow,
  setBodyOverride(b: { messageId: number }) { calls.push(`body ${b.messageId}`); },
}));

import { assembleHandlers, worksWith } from '../shared/commands/features';
import type { OverlayRequest } from '../shared/commands/overlay';
import { CommandRegistry, commandById } from '../shared/commands/registry';
import type { ThreadDetail, ThreadRow } from '../shared/ipc/types';
import { ThreadListModel } from '../shared/mail/model';
import { details } from '../shared/mail/loaded';
import type { CommandHandlers } from '../shared/commands/registry';
import { accounts } from '../shared/state/accounts';
import { composer } from '../shared/state/composer';
import { type Navigation, followModel, navigation } from '../shared/state/navigation';
import { settings } from '../shared/state/settings';
import { tutorial } from '../shared/state/tutorial';
import { FEATURES } from './features';
import { settle } from '../shared/testing/settle';

const row = (id: number, unread = false) => ({ id, unread, subject: `s${id}` }) as ThreadRow;

interface Fake extends Partial<Navigation> {
  readingSize?: number;
  tutorialStep?: number | null;
  detailShown?: unknown;
  bodyShown?: unknown;
}

/** The window as the commands find it: three rows (the second unread), three splits, no labels. */
function fakeRoot(over: Fake = {}) {
  const model = ThreadListModel.fixed([row(1), row(2, true), row(3)]);
  (globalThis as unknown as { __model: ThreadListModel }).__model = model;
  calls.length = 0;
  opened.length = 0;
  const { readingSize = 16, tutorialStep = null, detailShown = null, bodyShown = null, ...nav } = over;
  navigation.set({
    view: { kind: 'split', id: 'people' }, scope: null, search: null, focus: 0, opened: false, selection: new Set(), ...nav,
  });
  accounts.update(a => ({
    ...a, labels: [], splits: ['people', 'news', 'other'].map((id, position) => ({
      id, name: id, position, builtin: true, query: null, description: null,
    })),
  }));
  settings.update(s => ({ ...s, readingSize }));
  tutorial.set({ commands: ['next'], step: tutorialStep });
  composer.set(null);
  shownNow.detail = detailShown;
  shownNow.body = bodyShown;
  const root = { get focus() { return navigation.get().focus; } };
  return { root, model, calls };
}
const assemble = () => assembleHandlers(FEATURES);

beforeEach(() => {
  vi.useRealTimers();
  Object.values(ipcMock).forEach(f => f.mockReset());
  ipcMock.getThread.mockRejectedValue('no such thread');
});

describe('move', () => {
  it('stays within the list and asks for 50 rows beyond the new focus', () => {
    const { root, model } = fakeRoot();
    const ensure = vi.spyOn(model, 'ensure');
    const h = assemble();
    h.move(-1);
    expect(root.focus).toBe(0);
    for (let i = 0; i < 5; i++) assemble().move(1);
    expect(root.focus).toBe(2);
    expect(ensure).toHaveBeenLastCalledWith(2);
    expect(model.want).toBeGreaterThanOrEqual(52);
  });
});

describe('open', () => {
  it('marks an unread thread read at once and puts the mark back when the call fails', async () => {
    const { model, calls } = fakeRoot({ focus: 1 });
    ipcMock.markRead.mockRejectedValue('offline');
    assemble().open();
    expect(calls).toEqual(['opened true', 'focus pane']);
    expect(model.rows[1].unread).toBe(false);
    expect(ipcMock.markRead).toHaveBeenCalledWith([2], true);
    await settle();
    expect(model.rows[1].unread).toBe(true);
    expect(calls.filter(c => c.startsWith('error'))).toEqual([]);
  });

  it('on the thread already open does nothing while no group supplies the reply', () => {
    const { calls } = fakeRoot({ opened: true });
    expect(() => assemble().open()).not.toThrow();
    expect(calls).toEqual([]);
  });

  it('on the thread already open, starts a reply to all', () => {
    fakeRoot({ opened: true });
    const reply = vi.fn();
    const h = assemble();
    h.reply = reply; // handlers reach each other through the assembled object
    h.open();
    expect(reply).toHaveBeenCalledWith('all');
  });
});

describe('splits, sizes and messages', () => {
  it.each([
    [{ kind: 'split', id: 'other' }, 1, 'go split people'],
    [{ kind: 'split', id: 'people' }, -1, 'go split other'],
    [{ kind: 'label', id: 'Travel' }, 1, 'go split people'],
    [{ kind: 'label', id: 'Travel' }, -1, 'go split people'],
  ])('from %o a step of %d goes to the right split', (view, step, want) => {
    const { calls } = fakeRoot({ view } as Fake);
    assemble().splitStep(step);
    expect(calls).toEqual([want]);
  });

  it.each([[20, 1, null], [16, 0, null], [16, 1, 17], [18, 1, 20], [20, -1, 18], [19, 0, 16]])(
    'reading size %d stepped by %d stores %o', (size, step, want) => {
      const { calls } = fakeRoot({ readingSize: size });
      assemble().readSize(step);
      expect(calls).toEqual(want === null ? [] : [`settings {"readingSize":${want}} {"quiet":true}`]);
    });

  it('steps through the messages of the thread and stops at its ends', async () => {
    const detail = { thread: { id: 5 }, messages: [{ id: 50 }, { id: 51 }, { id: 52 }] };
    const { calls } = fakeRoot({ detailShown: detail, bodyShown: { messageId: 50 } } as Fake);
    ipcMock.getMessageBody.mockImplementation(async (id: number) => ({ messageId: id }));
    assemble().messageStep(-1);
    assemble().messageStep(1);
    await settle();
    expect(ipcMock.getMessageBody).toHaveBeenCalledTimes(1);
    expect(ipcMock.getMessageBody).toHaveBeenCalledWith(51, false);
    expect(calls).toEqual(['body 51']);
    ipcMock.getMessageBody.mockRejectedValue('gone');
    assemble().messageStep(1);
    await settle();
    expect(calls.at(-1)).toBe('error The message did not load: gone. Press N to try again.');
  });

  it('shows images once, or always: allowing the sender and dropping the cached thread', async () => {
    const detail = { thread: { id: 5 }, messages: [{ id: 50 }] };
    const { calls } = fakeRoot({ detailShown: detail, bodyShown: { messageId: 50 } } as Fake);
    ipcMock.getMessageBody.mockImplementation(async (id: number) => ({ messageId: id }));
    ipcMock.allowRemoteImages.mockResolvedValue(null);
    assemble().showImages(false);
    await settle();
    expect(ipcMock.allowRemoteImages).not.toHaveBeenCalled();
    expect(ipcMock.getMessageBody).toHaveBeenCalledWith(50, true);
    assemble().showImages(true);
    await settle();
    expect(calls).toEqual(['body 50', 'body 50', 'invalidate 5', 'toast Allowed.']);
    ipcMock.allowRemoteImages.mockRejectedValue('invalid input: the message has no sender');
    assemble().showImages(true);
    await settle();
    expect(calls.at(-1)).toBe('error Images did not load: invalid input: the message has no sender. Press I to try again.');
  });

  it('says so when there are no labels to go to', () => {
    const { calls } = fakeRoot();
    assemble().pickLabelView();
    expect(calls).toEqual(['error There are no labels yet. Make one in Gmail, then press G L.']);
  });
});

describe('back', () => {
  it.each([
    [{ opened: true, tutorialStep: 0 }, ['opened false']],
    [{ selection: new Set([2]), tutorialStep: 0 }, ['selection ']],
    [{ tutorialStep: 3 }, ['tutorial ends']],
    [{}, []],
  ])('from %o', (state, want) => {
    const { calls } = fakeRoot(state as Fake);
    assemble().back();
    expect(calls).toEqual(want);
  });
});

describe('commands whose handler or overlay is not built yet', () => {
  it('every command of the registry runs without failing', () => {
    Object.values(ipcMock).forEach(f => f.mockResolvedValue(null));
    ipcMock.listSnippets.mockResolvedValue([]);
    ipcMock.getThread.mockRejectedValue('no such thread');
    for (const c of CommandRegistry) {
      fakeRoot();
      expect(() => c.run(assemble()), c.id).not.toThrow();
    }
  });

  it.each([
    ['next', [], true],
    ['reply', [], true],
    ['snippet', [], false], // it opens a picker
    ['snippet', ['pick'], true],
    ['move', [], false],
    ['move', ['pick'], true],
    ['palette', [], false],
    ['palette', ['palette'], true],
    ['help', ['help'], true],
    ['log', ['help', 'settings'], false],
    ['go-label', [], false],
  ])('%s with the overlays %o built works: %s', (id, built, want) => {
    fakeRoot();
    expect(worksWith(commandById(id)!, assemble(), k => (built as string[]).includes(k))).toBe(want);
  });
});

describe('mailbox actions', () => {
  const thread = (id: number, o: Partial<ThreadRow> = {}): ThreadRow => ({
    id, accountId: 1, subject: `s${id}`, senderName: 'n', senderEmail: `s${id}@x.test`, snippet: '', lastDate: 0,
    messageCount: 1, unread: false, hasAttachments: false, splitId: 'people', snoozedUntil: null, inInbox: true,
    starred: false, ...o,
  });
  /** The window with four full rows, the second focused (and unread, from b@x.test like the fourth). */
  function withRows(over: Fake = {}) {
    const r = fakeRoot({ focus: 1, ...over });
    const model = ThreadListModel.fixed([
      thread(1), thread(2, { unread: true, senderEmail: 'b@x.test' }), thread(3, { accountId: 2 }),
      thread(4, { senderEmail: 'b@x.test' }),
    ]);
    (globalThis as unknown as { __model: ThreadListModel }).__model = model;
    model.subscribe(() => followModel(model)); // as the window does
    for (const f of Object.values(ipcMock)) f.mockImplementation(async () => ({ token: 'tok', description: '', expiresAt: 0 }));
    ipcMock.getThread.mockRejectedValue('no such thread');
    opens(2, 'mailto:leave@x.test');
    return { ...r, model, ids: () => model.rows.map(x => x.id) };
  }
  /** Thread `id` as already read by the page, its one message with this unsubscribe link. */
  function opens(id: number, listUnsubscribe: string | null) {
    const value = { thread: thread(id), messages: [{ id: 50, listUnsubscribe }] } as unknown as ThreadDetail;
    details.map.set(id, { promise: Promise.resolve(value), value });
  }
  const choose = (id: string) => {
    const o = opened.at(-1);
    if (o?.kind !== 'pick') throw new Error('no picker open');
    o.items.find(i => i.id === id)!.run();
  };
  const people = { kind: 'split', id: 'people' };
  const search = { query: 'x', model: ThreadListModel.fixed([]), marks: new Map() };

  // Thread 2 is acted on; which rows stay, and what thread 2 looks like then.
  it.each([
    ['archive', people, null, (h: CommandHandlers) => h.archive(), [1, 3, 4], {}],
    ['archive', { kind: 'snoozed' }, null, (h: CommandHandlers) => h.archive(), [1, 3, 4], {}],
    ['archive', { kind: 'sent' }, null, (h: CommandHandlers) => h.archive(), [1, 2, 3, 4], {}],
    ['archive', { kind: 'label', id: 'Travel' }, null, (h: CommandHandlers) => h.archive(), [1, 2, 3, 4], {}],
    ['archive', { kind: 'inbox' }, search, (h: CommandHandlers) => h.archive(), [1, 2, 3, 4], {}],
    ['trash', { kind: 'label', id: 'Travel' }, search, (h: CommandHandlers) => h.trash(), [1, 3, 4], {}],
    ['read', people, null, (h: CommandHandlers) => h.setRead(true), [1, 2, 3, 4], { unread: false }],
    ['snooze', people, null, (h: CommandHandlers) => { h.pickSnooze(); choose('Tomorrow'); }, [1, 3, 4], {}],
    ['snooze', { kind: 'label', id: 'Travel' }, null, (h: CommandHandlers) => { h.pickSnooze(); choose('Tomorrow'); }, [1, 2, 3, 4], {}],
    ['move', { kind: 'inbox' }, null, (h: CommandHandlers) => { h.pickSplit(); choose('news'); }, [1, 2, 3, 4], { splitId: 'news' }],
    ['move', people, null, (h: CommandHandlers) => { h.pickSplit(); choose('news'); }, [1, 3, 4], {}],
    ['move', people, null, (h: CommandHandlers) => { h.pickSplit(); choose('people'); }, [1, 2, 3, 4], { splitId: 'people' }],
    ['unlabel', { kind: 'label', id: 'Travel' }, null, (h: CommandHandlers) => { h.pickLabel(false); choose('Travel'); }, [1, 3, 4], {}],
    ['unlabel', people, null, (h: CommandHandlers) => { h.pickLabel(false); choose('Travel'); }, [1, 2, 3, 4], {}],
    ['unsubscribe', people, null, (h: CommandHandlers) => h.unsubscribe(), [1, 3, 4], {}],
    ['block', { kind: 'sent' }, null, (h: CommandHandlers) => h.blockSender(), [1, 3], {}],
  ])('%s in %o (search %o) leaves the rows %o', (_, view, shown, act, rows, fields) => {
    const r = withRows({ view, search: shown } as Fake);
    accounts.update(a => ({ ...a, labels: [{ accountId: 1, id: 'Travel', name: 'Travel', kind: 'user', color: null }] }));
    act(assemble());
    expect(r.ids()).toEqual(rows);
    if (rows.includes(2)) expect(r.model.rows[1]).toMatchObject(fields);
  });

  it('act on the selection, clear it, offer undo, and take the change back in the core with its token', async () => {
    const r = withRows({ selection: new Set([1, 3]) });
    assemble().archive();
    expect(ipcMock.archive).toHaveBeenCalledWith([1, 3]);
    expect(r.ids()).toEqual([2, 4]);
    expect(calls).toEqual(['selection ', 'toast Archived. [Z]']);
    await settle();
    assemble().undo();
    expect(r.ids()).toEqual([1, 2, 3, 4]);
    await settle();
    expect(ipcMock.undo).toHaveBeenCalledWith('tok');
    // The focus goes back to the first row that came back.
    expect(r.root.focus).toBe(0);
  });

  it('name the action and its key when the core refuses it', async () => {
    const r = withRows();
    ipcMock.trash.mockRejectedValue('not found: thread 2');
    assemble().trash();
    await settle();
    expect(r.ids()).toEqual([1, 2, 3, 4]);
    expect(calls.at(-1)).toBe('error Delete failed: not found: thread 2. Press # to try again.');
  });

  it('unsubscribe from a thread without a link does nothing but say so; a refusal names no key to press again', async () => {
    const r = withRows();
    opens(2, null);
    assemble().unsubscribe();
    expect(r.ids()).toEqual([1, 2, 3, 4]);
    expect(ipcMock.unsubscribe).not.toHaveBeenCalled();
    expect(calls).toEqual(['error This thread has no unsubscribe link.']);

    opens(2, 'https://x.test/leave');
    ipcMock.unsubscribe.mockRejectedValue('no one-click or mailto unsubscribe; open the link instead');
    assemble().unsubscribe();
    await settle();
    expect(r.ids()).toEqual([1, 2, 3, 4]);
    expect(calls.at(-1)).toBe('error Unsubscribe failed: no one-click or mailto unsubscribe; open the link instead.');
  });

  it('toggle read marks read when any target is unread, else unread', () => {
    withRows({ selection: new Set([1, 2]) });
    assemble().toggleRead();
    expect(ipcMock.markRead).toHaveBeenLastCalledWith([1, 2], true);
    withRows({ selection: new Set([1, 3]) });
    assemble().toggleRead();
    expect(ipcMock.markRead).toHaveBeenLastCalledWith([1, 3], false);
  });

  it('pickers list the splits, the snooze times and only the labels every target account has', () => {
    withRows({ selection: new Set([1, 3]) });
    accounts.update(a => ({
      ...a, labels: [
        { accountId: 1, id: 'Travel', name: 'Travel', kind: 'user', color: null },
        { accountId: 1, id: 'Bills', name: 'Bills', kind: 'user', color: null },
        { accountId: 2, id: 'Travel', name: 'Trips', kind: 'user', color: null },
        { accountId: 3, id: 'Bills', name: 'Bills', kind: 'user', color: null },
      ],
    }));
    const h = assemble();
    h.pickSplit();
    h.pickSnooze();
    h.pickLabel(true);
    h.pickLabel(false);
    const [split, snooze, add, remove] = opened.map(o => (o.kind === 'pick' ? o : null)!);
    expect(split.placeholder).toBe('Move to split');
    expect(split.items.map(i => [i.id, i.title, i.hint, i.icon])).toEqual([
      ['people', 'Move to people', '1', 'move'], ['news', 'Move to news', '2', 'move'], ['other', 'Move to other', '3', 'move'],
    ]);
    expect(snooze.placeholder).toBe('Snooze until');
    expect(snooze.items.map(i => i.title).sort()).toEqual(['In a month', 'Later today', 'Next week', 'This weekend', 'Tomorrow']);
    expect(snooze.items.every(i => i.icon === 'clock' && /^\w{3} \d{1,2} \w{3}, \d{1,2}:\d\d$/.test(i.hint!))).toBe(true);
    expect([add.placeholder, remove.placeholder]).toEqual(['Add label', 'Remove label']);
    expect(add.items.map(i => [i.id, i.title, i.icon])).toEqual([['Travel', 'Travel', 'tag']]);

    // A picker acts on the threads targeted when it opened.
    withRows({ selection: new Set([4]) });
    remove.items.find(i => i.id === 'Travel')!.run();
    expect(ipcMock.removeLabel).toHaveBeenCalledWith([1, 3], 'Travel');
  });

  it('do nothing without targets, and say so when there are no labels', () => {
    fakeRoot();
    (globalThis as unknown as { __model: ThreadListModel }).__model = ThreadListModel.fixed([]);
    const h = assemble();
    for (const run of [h.archive, h.trash, () => h.setRead(true), h.toggleRead, h.pickSplit, h.pickSnooze, h.unsubscribe,
      h.blockSender, () => h.pickLabel(true)]) run();
    expect(calls).toEqual([]);
    expect(Object.values(ipcMock).some(f => f.mock.calls.length > 0)).toBe(false);
    withRows();
    assemble().pickLabel(true);
    expect(calls).toEqual(['error There are no labels yet. Make one in Gmail, then press L.']);
  });
});

describe('replies', () => {
  it('answer the message stepped to, open a fresh draft with the cursor in the body (in To to forward), and say when it fails', async () => {
    const detail = { thread: { id: 1 }, messages: [{ id: 50 }, { id: 51 }] };
    const draft = { id: 7, accountId: 1, threadId: 1, inReplyTo: 51, to: [{ name: 'Ann', email: 'a@x.test' }], cc: [], bcc: [],
      subject: 'Re: s1', bodyText: '\n\n> hi', attachments: [], keptAttachments: [] };
    fakeRoot({ detailShown: detail, bodyShown: { messageId: 51 } } as Fake);
    ipcMock.reply.mockResolvedValue(draft);
    ipcMock.forward.mockResolvedValue({ ...draft, to: [] });
    ipcMock.listSnippets.mockResolvedValue([]);
    assemble().reply('all');
    await settle();
    expect(ipcMock.reply).toHaveBeenCalledWith(51, true);
    expect(composer.get()).toMatchObject({ draftId: 7, to: 'Ann <a@x.test>', focus: 'body', fresh: true });
    assemble().reply('forward');
    await settle();
    expect(ipcMock.forward).toHaveBeenCalledWith(51);
    expect(composer.get()).toMatchObject({ to: '', focus: 'to' });
    ipcMock.reply.mockRejectedValue('not found: message 51');
    assemble().reply('reply');
    await settle();
    expect(calls.at(-1)).toBe('error The thread did not load: not found: message 51. Press R to try again.');
  });
});

describe('splits', () => {
  const custom = { id: 'receipts', name: 'Receipts', position: 3, builtin: false, query: null, description: 'Shop mail' };
  /** Answers the prompt open last, as Enter in it does. */
  const answer = (text: string) => {
    const o = opened.at(-1);
    if (o?.kind !== 'prompt') throw new Error('no prompt open');
    o.submit(text);
    return o;
  };
  function withSplits(view: { kind: string; id?: string }) {
    const r = fakeRoot({ view } as Fake);
    accounts.update(a => ({ ...a, splits: [...a.splits, custom] }));
    ipcMock.listAccounts.mockResolvedValue([]);
    ipcMock.listSplits.mockResolvedValue([]);
    ipcMock.listLabels.mockResolvedValue([]);
    return r;
  }

  it('a new split asks its name, what belongs in it and a search, saves it after the others and shows it', async () => {
    const { calls } = withSplits({ kind: 'inbox' });
    ipcMock.saveSplit.mockImplementation(async (s: object) => ({ ...s, id: 'bills-1000' }));
    assemble().newSplit();
    const prompts = [answer('Bills'), answer('What I owe'), answer('')];
    expect(prompts.map(p => [p.placeholder, !!p.allowEmpty])).toEqual([
      ['Name the split', false], ['Describe what belongs in it, in one sentence', false],
      ['A search that fills it, like from:receipts@ (Enter to skip)', true],
    ]);
    await vi.waitFor(() => expect(calls.at(-1)).toBe('toast Created.'));
    expect(ipcMock.saveSplit).toHaveBeenCalledWith({ id: '', name: 'Bills', position: 4, builtin: false, query: null, description: 'What I owe' });
    expect(calls.slice(-2)).toEqual(['go split bills-1000', 'toast Created.']);

    ipcMock.saveSplit.mockRejectedValue('command save_split not found');
    assemble().newSplit();
    answer('Bills');
    answer('What I owe');
    answer('from:bank@');
    await vi.waitFor(() => expect(calls.at(-1)).toBe('error The split was not saved: command save_split not found. Press G N to try again.'));
    expect(ipcMock.saveSplit).toHaveBeenLastCalledWith(expect.objectContaining({ query: 'from:bank@' }));
  });

  it('rename and delete need a split shown; a built-in one stays', () => {
    const out = [];
    for (const [view, run] of [
      [{ kind: 'label', id: 'Travel' }, (h: CommandHandlers) => h.renameSplit()],
      [{ kind: 'inbox' }, (h: CommandHandlers) => h.deleteSplit()],
      [{ kind: 'split', id: 'people' }, (h: CommandHandlers) => h.deleteSplit()],
    ] as const) {
      const { calls } = withSplits(view);
      run(assemble());
      out.push(...calls);
    }
    expect(out).toEqual([
      'error Go to a split first, then press G R.',
      'error Go to a split first, then press G X.',
      'error people is built in and stays. Press G N to make a new split.',
    ]);
    expect(ipcMock.saveSplit).not.toHaveBeenCalled();
    expect(ipcMock.deleteSplit).not.toHaveBeenCalled();
  });

  it('renames the split shown, and says when the core refuses', async () => {
    const { calls } = withSplits({ kind: 'split', id: 'receipts' });
    ipcMock.saveSplit.mockImplementation(async (s: object) => s);
    assemble().renameSplit();
    expect(opened.at(-1)).toMatchObject({ kind: 'prompt', placeholder: 'New name', initial: 'Receipts' });
    answer('Paid');
    await vi.waitFor(() => expect(calls.at(-1)).toBe('toast Renamed.'));
    expect(ipcMock.saveSplit).toHaveBeenCalledWith({ ...custom, name: 'Paid' });
    ipcMock.saveSplit.mockRejectedValue('offline');
    assemble().renameSplit();
    answer('Paid');
    await vi.waitFor(() => expect(calls.at(-1)).toBe('error Rename failed: offline. Press G R to try again.'));
  });

  it('deletes the split shown once confirmed, then shows People; Keep it does nothing', async () => {
    const { calls } = withSplits({ kind: 'split', id: 'receipts' });
    ipcMock.deleteSplit.mockResolvedValue(null);
    assemble().deleteSplit();
    const pick = opened.at(-1);
    if (pick?.kind !== 'pick') throw new Error('no picker open');
    expect(pick.placeholder).toBe('Delete Receipts? Its mail goes back to People.');
    expect(pick.items.map(i => [i.id, i.title, i.icon, !!i.danger])).toEqual([
      ['delete', 'Delete Receipts', 'trash', true], ['keep', 'Keep it', 'split', false],
    ]);
    pick.items[1].run();
    expect(ipcMock.deleteSplit).not.toHaveBeenCalled();
    pick.items[0].run();
    await vi.waitFor(() => expect(calls.at(-1)).toBe('toast Deleted.'));
    expect(ipcMock.deleteSplit).toHaveBeenCalledWith('receipts');
    expect(calls.slice(-2)).toEqual(['go split people', 'toast Deleted.']);
    ipcMock.deleteSplit.mockRejectedValue('invalid input: built-in splits cannot be deleted');
    pick.items[0].run();
    await vi.waitFor(() => expect(calls.at(-1)).toBe('error Delete failed: invalid input: built-in splits cannot be deleted. Press G X to try again.'));
  });
});
