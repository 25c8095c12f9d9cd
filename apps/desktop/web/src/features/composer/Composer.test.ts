// @vitest-environment jsdom
import { act, createElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { testRoot } from '../../shared/testing/reactRoot';

const { ipcMock } = vi.hoisted(() => ({ ipcMock: { saveDraft: vi.fn(), deleteDraft: vi.fn(), changeDraftAccount: vi.fn() } }));
vi.mock('../../shared/ipc/client', async (original) => ({
  ...await original<typeof import('../../shared/ipc/client')>(),
  ipc: ipcMock,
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
const saved = () => t.host.querySelector('.saved')!.textContent;
async function choose(id: string) {
  await act(async () => {
    from().value = id;
    from().dispatchEvent(new Event('change', { bubbles: true }));
  });
}

beforeEach(() => {
  errors = [];
  for (const f of Object.values(ipcMock)) f.mockReset();
  ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? 40 }));
});

describe('From', () => {
  it('moves an unchanged draft at once and shows it saved; a refused move puts From back and says why', async () => {
    mount();
    ipcMock.changeDraftAccount.mockResolvedValue({ id: 8, accountId: 2 });
    await choose('2');
    expect(ipcMock.changeDraftAccount).toHaveBeenCalledWith(7, 2);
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
  it('a file still being read when the composer goes does not save its draft afterwards', async () => {
    vi.useFakeTimers();
    try {
      let finish: () => void = () => {};
      vi.spyOn(FileReader.prototype, 'readAsDataURL').mockImplementation(function (this: FileReader) {
        finish = () => {
          Object.defineProperty(this, 'result', { value: 'data:text/plain;base64,eA==' });
          this.onload?.(new ProgressEvent('load') as ProgressEvent<FileReader>);
        };
      });
      mount();
      const input = t.host.querySelector<HTMLInputElement>('input[type=file]')!;
      Object.defineProperty(input, 'files', { value: [new File(['x'], 'late.txt')], configurable: true });
      act(() => { input.dispatchEvent(new Event('change', { bubbles: true })); });
      t.remount();
      await act(async () => finish());
      await vi.advanceTimersByTimeAsync(5_000);
      expect(ipcMock.saveDraft).not.toHaveBeenCalled();
    } finally {
      vi.restoreAllMocks();
      vi.useRealTimers();
    }
  });
});

describe('a long body', () => {
  it('a key typed into 100 KB reads none of it and saves nothing until typing pauses; the save holds every key', async () => {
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
