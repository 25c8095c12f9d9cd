import { beforeEach, describe, expect, it, vi } from 'vitest';

const ipcMock = vi.hoisted(() => ({
  markRead: vi.fn(), getMessageBody: vi.fn(), allowRemoteImages: vi.fn(), syncNow: vi.fn(),
}));
vi.mock('../ipc/client', () => ({ ipc: ipcMock, openUrl: vi.fn() }));

import type { RootApi } from '../app/rootApi';
import { assembleHandlers, commandWorks } from './handlers';
import { CommandRegistry, commandById } from './registry';
import { ThreadListModel, type ThreadRow } from '../list/model';

const row = (id: number, unread = false) => ({ id, unread, subject: `s${id}` }) as ThreadRow;

function fakeRoot(over: Partial<RootApi> = {}) {
  const model = ThreadListModel.fixed([row(1), row(2, true), row(3)]);
  const calls: string[] = [];
  const root = {
    focus: 0, opened: false, composerInit: null, search: null, selection: new Set<number>(),
    splits: [{ id: 'people' }, { id: 'news' }, { id: 'other' }], view: { kind: 'split', id: 'people' },
    labels: [], scope: null, settings: { readingSize: 16 }, detailShown: null, bodyShown: null, tutorialStep: null,
    currentModel: model,
    get focusedThread() { return model.rows[root.focus] ?? null; },
    setFocus(i: number) { root.focus = i; calls.push(`focus ${i}`); },
    setOpened(o: boolean) { root.opened = o; calls.push(`opened ${o}`); },
    goToView(v: { kind: string; id?: string }) { calls.push(`go ${v.kind}${v.id ? ` ${v.id}` : ''}`); },
    changeSettings(c: object, o: object) { calls.push(`settings ${JSON.stringify(c)} ${JSON.stringify(o)}`); },
    setBodyOverride(b: { messageId: number }) { calls.push(`body ${b.messageId}`); },
    showError(t: string) { calls.push(`error ${t}`); },
    showToast(t: { text: string }) { calls.push(`toast ${t.text}`); },
    focusList() {}, toggleSelect() {}, rangeSelect() {}, selectAll() {}, setComposerInit() {}, startTutorial() {},
    focusPane() { calls.push('focus pane'); },
    setSelection(ids: Set<number>) { calls.push(`selection ${[...ids]}`); },
    endTutorial() { calls.push('tutorial ends'); },
    openOverlay(k: string) { calls.push(`overlay ${k}`); },
    detailCache: { invalidate: (ids: number[]) => calls.push(`invalidate ${ids}`) },
    ...over,
  } as unknown as RootApi & { focus: number; opened: boolean };
  return { root, model, calls };
}
const settle = () => new Promise(r => setTimeout(r, 0));

beforeEach(() => {
  vi.useRealTimers();
  Object.values(ipcMock).forEach(f => f.mockReset());
});

describe('move', () => {
  it('stays within the list and asks for 50 rows beyond the new focus', () => {
    const { root, model } = fakeRoot();
    const ensure = vi.spyOn(model, 'ensure');
    const h = assembleHandlers(root);
    h.move(-1);
    expect(root.focus).toBe(0);
    for (let i = 0; i < 5; i++) assembleHandlers(root).move(1);
    expect(root.focus).toBe(2);
    expect(ensure).toHaveBeenLastCalledWith(2);
    expect(model.want).toBeGreaterThanOrEqual(52);
  });
});

describe('open', () => {
  it('marks an unread thread read at once and puts the mark back when the call fails', async () => {
    const { root, model, calls } = fakeRoot({ focus: 1 } as Partial<RootApi>);
    ipcMock.markRead.mockRejectedValue('offline');
    assembleHandlers(root).open();
    expect(calls).toEqual(['opened true', 'focus pane']);
    expect(model.rows[1].unread).toBe(false);
    expect(ipcMock.markRead).toHaveBeenCalledWith([2], true);
    await settle();
    expect(model.rows[1].unread).toBe(true);
    expect(calls.filter(c => c.startsWith('error'))).toEqual([]);
  });

  it('on the thread already open does nothing while no group supplies the reply', () => {
    const { root, calls } = fakeRoot({ opened: true } as Partial<RootApi>);
    expect(() => assembleHandlers(root).open()).not.toThrow();
    expect(calls).toEqual([]);
  });

  it('on the thread already open, starts a reply to all', () => {
    const { root } = fakeRoot({ opened: true } as Partial<RootApi>);
    const reply = vi.fn();
    const h = assembleHandlers(root);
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
    const { root, calls } = fakeRoot({ view } as Partial<RootApi>);
    assembleHandlers(root).splitStep(step);
    expect(calls).toEqual([want]);
  });

  it.each([[20, 1, null], [16, 0, null], [16, 1, 17], [18, 1, 20], [20, -1, 18], [19, 0, 16]])(
    'reading size %d stepped by %d stores %o', (size, step, want) => {
      const { root, calls } = fakeRoot({ settings: { readingSize: size } } as Partial<RootApi>);
      assembleHandlers(root).readSize(step);
      expect(calls).toEqual(want === null ? [] : [`settings {"readingSize":${want}} {"quiet":true}`]);
    });

  it('steps through the messages of the thread and stops at its ends', async () => {
    const detail = { thread: { id: 5 }, messages: [{ id: 50 }, { id: 51 }, { id: 52 }] };
    const { root, calls } = fakeRoot({ detailShown: detail, bodyShown: { messageId: 50 } } as unknown as Partial<RootApi>);
    ipcMock.getMessageBody.mockImplementation(async (id: number) => ({ messageId: id }));
    assembleHandlers(root).messageStep(-1);
    assembleHandlers(root).messageStep(1);
    await settle();
    expect(ipcMock.getMessageBody).toHaveBeenCalledTimes(1);
    expect(ipcMock.getMessageBody).toHaveBeenCalledWith(51, false);
    expect(calls).toEqual(['body 51']);
    ipcMock.getMessageBody.mockRejectedValue('gone');
    assembleHandlers(root).messageStep(1);
    await settle();
    expect(calls.at(-1)).toBe('error The message did not load: gone. Press N to try again.');
  });

  it('shows images once, or always: allowing the sender and dropping the cached thread', async () => {
    const detail = { thread: { id: 5 }, messages: [{ id: 50 }] };
    const { root, calls } = fakeRoot({ detailShown: detail, bodyShown: { messageId: 50 } } as unknown as Partial<RootApi>);
    ipcMock.getMessageBody.mockImplementation(async (id: number) => ({ messageId: id }));
    ipcMock.allowRemoteImages.mockResolvedValue(null);
    assembleHandlers(root).showImages(false);
    await settle();
    expect(ipcMock.allowRemoteImages).not.toHaveBeenCalled();
    expect(ipcMock.getMessageBody).toHaveBeenCalledWith(50, true);
    assembleHandlers(root).showImages(true);
    await settle();
    expect(calls).toEqual(['body 50', 'body 50', 'invalidate 5', 'toast Allowed.']);
    ipcMock.allowRemoteImages.mockRejectedValue('invalid input: the message has no sender');
    assembleHandlers(root).showImages(true);
    await settle();
    expect(calls.at(-1)).toBe('error Images did not load: invalid input: the message has no sender. Press I to try again.');
  });

  it('says so when there are no labels to go to', () => {
    const { root, calls } = fakeRoot();
    assembleHandlers(root).pickLabelView();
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
    const { root, calls } = fakeRoot(state as Partial<RootApi>);
    assembleHandlers(root).back();
    expect(calls).toEqual(want);
  });
});

describe('commands whose handler or overlay is not built yet', () => {
  it('every command of the registry runs without failing', () => {
    Object.values(ipcMock).forEach(f => f.mockResolvedValue(null));
    for (const c of CommandRegistry) {
      const { root } = fakeRoot();
      expect(() => c.run(assembleHandlers(root)), c.id).not.toThrow();
    }
  });

  it.each([
    ['next', [], true],
    ['archive', [], false], // no group supplies it
    ['palette', [], false],
    ['palette', ['palette'], true],
    ['help', ['help'], true],
    ['log', ['help', 'settings'], false],
    ['go-label', [], false],
  ])('%s with the overlays %o built works: %s', (id, built, want) => {
    const { root } = fakeRoot();
    expect(commandWorks(commandById(id)!, assembleHandlers(root), k => (built as string[]).includes(k))).toBe(want);
  });
});
