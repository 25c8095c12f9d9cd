// @vitest-environment jsdom
import { act, createElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { testRoot } from '../../shared/testing/reactRoot';
import type { StorageUse } from '../../shared/ipc/types';

const { ipcMock, errors } = vi.hoisted(() => ({
  ipcMock: {
    storage: vi.fn(), freeSpace: vi.fn(), clearAttachments: vi.fn(), getSettings: vi.fn(), setSetting: vi.fn(), syncNow: vi.fn(),
  },
  errors: [] as string[],
}));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock }));
vi.mock('../../shared/state/notices', () => ({ showError: (t: string) => errors.push(t), showToast: () => {} }));

import { changeSettings, settings, DEFAULT_SETTINGS } from '../../shared/state/settings';
import { StorageSection, formatSize } from './StorageSection';
import { settle } from '../../shared/testing/settle';

const USE: StorageUse = {
  dbBytes: 3 * 2 ** 30 / 2, freeBytes: 5 * 2 ** 20, textBytes: 2 ** 20, indexBytes: 512, messages: 12_345,
  messagesWithText: 1_000, attachmentBytes: 0,
};
/** A promise and the functions that settle it. */
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

beforeEach(() => {
  errors.length = 0;
  Object.values(ipcMock).forEach((f) => f.mockReset());
});

it.each([
  [0, '0 MB'], [512, '1 KB'], [100, '1 KB'], [1_048_575, '1024 KB'], [1_048_576, '1 MB'], [1_610_612_736, '1.5 GB'],
  [524_288_000, '500 MB'], [2 ** 30, '1.0 GB'],
])('formatSize(%d) is %s', (n, want) => expect(formatSize(n)).toBe(want));

describe('saving a setting', () => {
  beforeEach(() => settings.set(DEFAULT_SETTINGS));

  it('a change of the list or text window asks for a sync once its save has settled, also after a failure', async () => {
    const save = later<null>();
    ipcMock.setSetting.mockReturnValueOnce(save.promise).mockRejectedValueOnce('database error: full');
    ipcMock.syncNow.mockResolvedValue(null);
    changeSettings({ listDays: 0 });
    expect(settings.get().listDays).toBe(0);
    expect(ipcMock.setSetting).toHaveBeenCalledWith('sync.list_days', 0);
    await settle();
    expect(ipcMock.syncNow).not.toHaveBeenCalled();
    save.resolve(null);
    await settle();
    expect(ipcMock.syncNow).toHaveBeenCalledTimes(1);
    changeSettings({ bodyDays: 30 });
    await settle();
    expect(ipcMock.syncNow).toHaveBeenCalledTimes(2);
    expect(errors).toEqual(['The setting did not save: database error: full. Press Ctrl+, to try again.']);
    expect(settings.get().bodyDays).toBe(30);
  });

  it('other settings ask for no sync', async () => {
    ipcMock.setSetting.mockResolvedValue(null);
    changeSettings({ hints: false, density: 'compact' });
    await settle();
    expect(ipcMock.setSetting.mock.calls).toEqual([['density', 'compact'], ['hints.shown', false]]);
    expect(ipcMock.syncNow).not.toHaveBeenCalled();
  });
});

describe('storage section', () => {
  const t = testRoot();
  const draw = async () => {
    act(() => t.root.render(createElement(StorageSection)));
    await settle();
  };
  const button = (name: string) => [...t.host.querySelectorAll('button')].find((b) => b.textContent === name)!;
  const pressed = () => [...t.host.querySelectorAll('button[aria-pressed=true]')].map((b) => b.textContent);
  const text = () => t.host.textContent ?? '';

  it.each([
    [[1000], []], [['250'], ['500 MB']], [[null], ['500 MB']], [[2048], ['2 GB']],
  ])('a stored cache limit of %o presses %o', async (stored, want) => {
    ipcMock.storage.mockResolvedValue(USE);
    ipcMock.getSettings.mockResolvedValue(stored);
    await draw();
    expect(pressed()).toEqual(want);
  });

  it('shows the report; Clear waits for attachments; freeing space disables both and says so', async () => {
    ipcMock.storage.mockResolvedValue(USE);
    ipcMock.getSettings.mockRejectedValue('x');
    await draw();
    expect(text()).toContain('Database on this computer1.5 GB');
    expect(text()).toContain(`1 MB · ${(1000).toLocaleString()} of ${(12345).toLocaleString()} messages`);
    expect(text()).toContain('5 MB of the database is empty');
    expect(button('Clear').disabled).toBe(true);
    const freeing = later<StorageUse>();
    ipcMock.freeSpace.mockReturnValue(freeing.promise);
    act(() => button('Free up space now').click());
    expect(text()).toContain('Freeing space. This takes a few seconds.');
    expect(button('Free up space now').disabled).toBe(true);
    freeing.resolve({ ...USE, freeBytes: 0, attachmentBytes: 4096 });
    await settle();
    expect(text()).toContain('Return unused space to the disk');
    expect(button('Clear').disabled).toBe(false);
    ipcMock.clearAttachments.mockRejectedValue('io error: busy');
    act(() => button('Clear').click());
    await settle();
    expect(t.host.querySelector('[role=alert]')?.textContent).toBe('Clear did not finish: io error: busy. Press the button to try again.');
    expect(text()).toContain('Opened attachments4 KB');
  });

  it('a failed report leaves the cells at … and says why; a failed limit save keeps the new choice', async () => {
    ipcMock.storage.mockRejectedValue('database error: locked');
    ipcMock.getSettings.mockResolvedValue([null]);
    ipcMock.setSetting.mockRejectedValue('database error: read only');
    await draw();
    expect(text()).toContain('Search index…');
    expect(t.host.querySelector('[role=alert]')?.textContent).toBe('The sizes did not load: database error: locked.');
    act(() => button('2 GB').click());
    await settle();
    expect(ipcMock.setSetting).toHaveBeenCalledWith('storage.attachment_cache_mb', 2048);
    expect(pressed()).toEqual(['2 GB']);
    expect(t.host.querySelector('[role=alert]')?.textContent).toBe('The setting did not save: database error: read only.');
  });
});
