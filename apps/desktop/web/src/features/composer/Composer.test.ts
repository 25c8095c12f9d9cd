// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock } = vi.hoisted(() => ({ ipcMock: { saveDraft: vi.fn(), deleteDraft: vi.fn(), changeDraftAccount: vi.fn() } }));
vi.mock('../../shared/ipc/client', async (original) => ({
  ...await original<typeof import('../../shared/ipc/client')>(),
  ipc: ipcMock,
}));

import type { Account, DraftInput } from '../../shared/ipc/types';
import { composerHandle, emptyInit } from '../../shared/state/composer';
import { Composer } from './Composer';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ACCOUNTS = [1, 2].map((id) => ({ id, email: `me@${id}.test`, displayName: null }) as Account);
let host: HTMLElement;
let root: Root;
let errors: string[];

function mount(init = { ...emptyInit(1), draftId: 7, to: 'a@x.test' }) {
  act(() => root.render(createElement(Composer, {
    init: { ...init, n: 1 }, accounts: ACCOUNTS, onSnippetTrigger: () => {}, onError: (t: string) => errors.push(t),
  })));
}
const from = () => host.querySelector<HTMLSelectElement>('#c-from')!;
const saved = () => host.querySelector('.saved')!.textContent;
async function choose(id: string) {
  await act(async () => {
    from().value = id;
    from().dispatchEvent(new Event('change', { bubbles: true }));
  });
}

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  errors = [];
  for (const f of Object.values(ipcMock)) f.mockReset();
  ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? 40 }));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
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
      const input = host.querySelector<HTMLInputElement>('input[type=file]')!;
      Object.defineProperty(input, 'files', { value: [new File(['x'], 'late.txt')], configurable: true });
      act(() => { input.dispatchEvent(new Event('change', { bubbles: true })); });
      act(() => root.unmount());
      root = createRoot(host);
      await act(async () => finish());
      await vi.advanceTimersByTimeAsync(5_000);
      expect(ipcMock.saveDraft).not.toHaveBeenCalled();
    } finally {
      vi.restoreAllMocks();
      vi.useRealTimers();
    }
  });
});
