import { beforeEach, describe, expect, it, vi } from 'vitest';

// Every operation the commands reach is recorded, in the words of the window it changes.
const { ipcMock, calls, shownNow } = vi.hoisted(() => ({
  ipcMock: { markRead: vi.fn(), getMessageBody: vi.fn(), allowRemoteImages: vi.fn(), syncNow: vi.fn() },
  calls: [] as string[],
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
  showToast(t: { text: string }) { calls.push(`toast ${t.text}`); },
}));
vi.mock('../shared/mail/store', async (original) => ({
  ...await original<typeof import('../shared/mail/store')>(),
  invalidateDetails(ids: number[]) { calls.push(`invalidate ${ids}`); },
}));
vi.mock('../shared/state/tutorial', async (original) => ({
  ...await original<typeof import('../shared/state/tutorial')>(),
  endTutorial() { calls.push('tutorial ends'); },
  startTutorial() {},
}));
vi.mock('../shared/state/overlays', async (original) => ({
  ...await original<typeof import('../shared/state/overlays')>(),
  openOverlay(o: { kind: string }) { calls.push(`overlay ${o.kind}`); },
}));
vi.mock('../features/reading/store', async (original) => ({
  ...await original<typeof import('../features/reading/store')>(),
  shown: () => shownNow,
  setBodyOverride(b: { messageId: number }) { calls.push(`body ${b.messageId}`); },
}));

import { assembleHandlers, worksWith } from '../shared/commands/features';
import { CommandRegistry, commandById } from '../shared/commands/registry';
import type { ThreadRow } from '../shared/ipc/types';
import { ThreadListModel } from '../shared/mail/model';
import { accounts } from '../shared/state/accounts';
import { composer } from '../shared/state/composer';
import { type Navigation, navigation } from '../shared/state/navigation';
import { settings } from '../shared/state/settings';
import { tutorial } from '../shared/state/tutorial';
import { FEATURES } from './features';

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
const settle = () => new Promise(r => setTimeout(r, 0));

beforeEach(() => {
  vi.useRealTimers();
  Object.values(ipcMock).forEach(f => f.mockReset());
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
    for (const c of CommandRegistry) {
      fakeRoot();
      expect(() => c.run(assemble()), c.id).not.toThrow();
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
    fakeRoot();
    expect(worksWith(commandById(id)!, assemble(), k => (built as string[]).includes(k))).toBe(want);
  });
});
