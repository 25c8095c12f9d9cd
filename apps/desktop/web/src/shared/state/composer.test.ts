import { beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock, said } = vi.hoisted(() => ({ ipcMock: { deleteDraft: vi.fn() }, said: [] as string[] }));
vi.mock('../ipc/client', () => ({ ipc: ipcMock }));
vi.mock('./notices', () => ({
  showToast: (t: { text: string }) => said.push(`toast ${t.text}`),
  showError: (t: string) => said.push(`error ${t}`),
}));

import type { Draft } from '../ipc/types';
import { type ComposerHandle, closeComposer, composer, emptyInit, openComposer, registerComposer } from './composer';
import { navigation } from './navigation';
import { settle } from '../testing/settle';

/** A mounted composer whose save records the start state open when it was asked for. */
function mount(dirty: boolean, fails = false) {
  const saves: (string | undefined)[] = [];
  const h: ComposerHandle = {
    save: () => {
      saves.push(composer.get()?.subject);
      return fails ? Promise.reject('offline') : Promise.resolve({ id: 9 } as Draft);
    },
    showField() {}, attach() {}, insert() {}, recipient: () => null, account: () => 1, dirty: () => dirty,
  };
  const off = registerComposer(h);
  return { saves, off };
}

beforeEach(() => {
  said.length = 0;
  composer.set(null);
  ipcMock.deleteDraft.mockReset().mockResolvedValue(null);
});

describe('opening over an open composer', () => {
  it('saves the changed one before it is replaced, on every opening', async () => {
    openComposer({ ...emptyInit(1), subject: 'first' });
    const { saves, off } = mount(true);
    openComposer({ ...emptyInit(1), subject: 'second' });
    expect(saves).toEqual(['first']);
    expect(composer.get()?.subject).toBe('second');
    expect(navigation.get().opened).toBe(true);
    off();
    await settle();
    expect(said).toEqual(['toast Draft saved.']);
  });

  it('drops an untouched fresh reply, keeps an untouched draft, and reports a failed save', async () => {
    openComposer({ ...emptyInit(1), draftId: 5, fresh: true });
    let m = mount(false);
    openComposer({ ...emptyInit(1), draftId: 6 });
    m.off();
    expect(ipcMock.deleteDraft).toHaveBeenCalledWith(5);
    m = mount(false);
    openComposer(emptyInit(1));
    m.off();
    expect(ipcMock.deleteDraft).toHaveBeenCalledTimes(1);
    m = mount(true, true);
    closeComposer();
    m.off();
    await settle();
    expect(composer.get()).toBeNull();
    expect(said).toEqual(['error The draft did not save: offline. Press G D to check Drafts.']);
  });
});
