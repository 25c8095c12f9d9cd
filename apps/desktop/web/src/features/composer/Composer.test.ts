// @vitest-environment jsdom
import { act, createElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { testRoot } from '../../shared/testing/reactRoot';

const { ipcMock, host } = vi.hoisted(() => ({
  ipcMock: { saveDraft: vi.fn(), deleteDraft: vi.fn(), changeDraftAccount: vi.fn(), attachFile: vi.fn() },
  host: { chooseFiles: vi.fn(), chosenFiles: vi.fn() },
}));
vi.mock('../../shared/ipc/client', async (original) => ({
  ...await original<typeof import('../../shared/ipc/client')>(),
  ipc: ipcMock,
  chooseFiles: host.chooseFiles,
  chosenFiles: host.chosenFiles,
}));

import type { Account, DraftInput } from '../../shared/ipc/types';
import { composerHandle, emptyInit } from '../../shared/state/composer';
import { Composer } from './Composer';

const ACCOUNTS = [1, 2].map((id) => ({ id, email: `me@${id}.test`, displayName: null }) as Account);
const t = testRoot();
let errors: string[];

function mount(init = { ...emptyInit(1), draftId: 7, to: 'a@x.test' }) {
  act(() => t.root.render(createElement(Composer, {
    init: { ...init, n: 1 }, accounts: ACCOUNTS, onSnippetTrigger: () => {}, onError: (t: string) => errors.push(t),
  })));
}
const from = () => t.host.querySelector<HTMLSelectElement>('#c-from')!;
/** What the status shows: nothing while it is hidden. */
const saved = () => {
  const status = t.host.querySelector('.saved')!;
  return status.classList.contains('off') ? '' : status.textContent;
};
async function choose(id: string) {
  await act(async () => {
    from().value = id;
    from().dispatchEvent(new Event('change', { bubbles: true }));
  });
}

beforeEach(() => {
  errors = [];
  for (const f of [...Object.values(ipcMock), ...Object.values(host)]) f.mockReset();
  ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? 40 }));
});

describe('From', () => {
  it('moves an unchanged draft at once and shows it saved; a refused move puts From back and says why', async () => {
    mount();
    ipcMock.changeDraftAccount.mockResolvedValue({ id: 8, accountId: 2 });
    await choose('2');
    expect(ipcMock.changeDraftAccount).toHaveBeenCalledWith(7, 2);
    expect(saved()).toBe('Draft saved.');
    // The choice's own hiding of the status, a frame later, does not hide what its answer showed.
    await act(() => new Promise((done) => setTimeout(done, 100)));
    expect(saved()).toBe('Draft saved.');
    expect(composerHandle()!.account()).toBe(2);

    ipcMock.changeDraftAccount.mockRejectedValue('offline');
    await choose('1');
    expect(ipcMock.changeDraftAccount).toHaveBeenLastCalledWith(8, 1);
    expect(from().value).toBe('2');
    expect(composerHandle()!.account()).toBe(2);
    expect(errors).toEqual(['From did not change: offline. The draft stays with me@2.test.']);
    expect(ipcMock.deleteDraft).not.toHaveBeenCalled();
  });
});

describe('files', () => {
  const names = () => [...t.host.querySelectorAll('.compose .files > span')].map((e) => e.textContent);
  const attach = () => act(async () => composerHandle()!.attach());

  it("attaches what the host's chooser gives by handle, never by path or content; an error attaches none", async () => {
    mount();
    ipcMock.attachFile.mockImplementation(async (id: number, h: string) => ({ id, keptAttachments: [`${h}.pdf`] }));
    host.chooseFiles.mockResolvedValue({ files: [{ handle: 'h1', filename: 'h1.pdf', size: 9 }], error: null });
    await attach();
    expect(ipcMock.attachFile.mock.calls).toEqual([[7, 'h1']]);
    expect(names()).toEqual(['h1.pdf']);

    host.chooseFiles.mockResolvedValue({ files: [], error: 'big.bin is larger than 25 MB' });
    await attach();
    host.chooseFiles.mockResolvedValue({ files: [{ filename: '/etc/passwd', size: 1 }], error: null });
    await attach();
    host.chooseFiles.mockResolvedValue({ files: [{ handle: 'h2', filename: 'x', size: 1 }], error: null });
    ipcMock.attachFile.mockRejectedValue('invalid input: not a file you chose');
    await attach();
    expect(ipcMock.attachFile).toHaveBeenCalledTimes(2);
    expect(names()).toEqual(['h1.pdf']);
    expect(errors).toEqual([
      'The file did not attach: big.bin is larger than 25 MB. Press Ctrl+Shift+A to try again.',
      'The file did not attach: the files came without their handles. Press Ctrl+Shift+A to try again.',
      'The file did not attach: invalid input: not a file you chose. Press Ctrl+Shift+A to try again.',
    ]);
  });

  it("without the host's chooser, files picked in the page are handed to the core for handles first", async () => {
    host.chooseFiles.mockReturnValue(null);
    host.chosenFiles.mockResolvedValue({ files: [{ handle: 'h9', filename: 'late.txt', size: 1 }], error: null });
    ipcMock.attachFile.mockImplementation(async (id: number) => ({ id, keptAttachments: ['late.txt'] }));
    mount();
    const input = t.host.querySelector<HTMLInputElement>('input[type=file]')!;
    const click = vi.spyOn(input, 'click').mockImplementation(() => {});
    await attach();
    expect(click).toHaveBeenCalled();
    const picked = [new File(['x'], 'late.txt')];
    Object.defineProperty(input, 'files', { value: picked, configurable: true });
    await act(async () => { input.dispatchEvent(new Event('change', { bubbles: true })); });
    expect(host.chosenFiles).toHaveBeenCalledWith(picked);
    expect(ipcMock.attachFile.mock.calls).toEqual([[7, 'h9']]);
    expect(names()).toEqual(['late.txt']);
  });
});

describe('a long body', () => {
  it('a key typed into 100 KB reads none of it and saves nothing until typing pauses; the save holds every key, and its status goes in the frame after the next', async () => {
    vi.useFakeTimers();
    const read = vi.spyOn(HTMLTextAreaElement.prototype, 'value', 'get');
    const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    try {
      const long = 'word '.repeat(20_000);
      let snippets = 0;
      act(() => t.root.render(createElement(Composer, {
        init: { ...emptyInit(1), draftId: 7, to: 'a@x.test', body: long, n: 1 }, accounts: ACCOUNTS,
        onSnippetTrigger: () => { snippets++; }, onError: (e: string) => errors.push(e),
      })));
      const area = t.host.querySelector('textarea')!;
      const type = (text: string) => act(() => {
        setValue.call(area, area.value + text);
        area.setSelectionRange(area.value.length, area.value.length);
        read.mockClear();
        area.dispatchEvent(new InputEvent('input', { data: text, inputType: 'insertText', bubbles: true }));
      });
      for (const c of 'hello there') {
        type(c);
        expect(read).not.toHaveBeenCalled();
        await vi.advanceTimersByTimeAsync(100);
      }
      expect(ipcMock.saveDraft).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(800);
      expect(ipcMock.saveDraft).toHaveBeenCalledTimes(1);
      expect((ipcMock.saveDraft.mock.calls[0][0] as DraftInput).bodyText).toBe(`${long}hello there`);
      // The status goes in the frame after the key's, not with the key: that frame repaints the typed line alone.
      await act(async () => {});
      expect(saved()).toBe('Draft saved.');
      type('!');
      expect(saved()).toBe('Draft saved.');
      await act(() => vi.advanceTimersByTimeAsync(50));
      expect(saved()).toBe('');
      // A ";" that starts a word still opens the snippets.
      type(' ');
      type(';');
      expect(snippets).toBe(1);
    } finally {
      read.mockRestore();
      vi.useRealTimers();
    }
  });
});
