import { beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock } = vi.hoisted(() => ({ ipcMock: { saveDraft: vi.fn(), deleteDraft: vi.fn(), changeDraftAccount: vi.fn(), attachFile: vi.fn() } }));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock }));

import type { AttachmentUpload, DraftInput } from '../../shared/ipc/types';
import { emptyInit } from '../../shared/state/composer';
import { handlesOf, sizeText } from './files';
import { DraftSaver, isDirty, valuesOf } from './saver';

const file = (filename: string): AttachmentUpload => ({ filename, mimeType: 'text/plain', size: 1, contentBase64: 'eA==' });
const sent = () => ipcMock.saveDraft.mock.calls.map((c) => c[0] as DraftInput);

beforeEach(() => {
  ipcMock.saveDraft.mockReset();
  ipcMock.deleteDraft.mockReset();
  ipcMock.changeDraftAccount.mockReset();
  let next = 40;
  ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? next++ }));
  ipcMock.deleteDraft.mockResolvedValue(null);
});

describe('DraftSaver', () => {
  it('saves in order: the first save creates the draft, later ones update it, each with the values asked for', async () => {
    const init = emptyInit(1);
    const s = new DraftSaver(init, 1);
    const v = valuesOf(init);
    const a = s.save({ ...v, to: '"Ann" <ann@x.test>; bob@y.test', subject: 'one' });
    const b = s.save({ ...v, subject: 'two' });
    expect((await a).id).toBe(40);
    expect((await b).id).toBe(40);
    expect(sent().map((d) => [d.id, d.subject, d.bodyHtml])).toEqual([[null, 'one', null], [40, 'two', null]]);
    expect(sent()[0].to).toEqual([{ name: 'Ann', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]);
  });

  it('sends the uploads only when the list changed since the last save', async () => {
    const init = { ...emptyInit(1), draftId: 7, attachments: [file('a'), file('b')] };
    const s = new DraftSaver(init, 1);
    const v = valuesOf(init);
    await s.save({ ...v, body: 'x' });
    const fewer = { ...v, files: [v.files[1]] };
    await s.save(fewer);
    await s.save({ ...fewer, body: 'y' });
    expect(sent().map((d) => ('attachments' in d ? d.attachments!.map((f) => f.filename) : 'kept'))).toEqual(['kept', ['b'], 'kept']);
  });

  it('moves a saved draft to another account at once, in order with the saves, and later saves update the copy', async () => {
    const init = { ...emptyInit(1), draftId: 7, attachments: [file('a')] };
    const s = new DraftSaver(init, 1);
    const v = valuesOf(init);
    const order: string[] = [];
    ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => { order.push(`save ${d.id} ${d.accountId}`); return { ...d }; });
    ipcMock.changeDraftAccount.mockImplementation(async (id: number, acc: number) => { order.push(`move ${id} ${acc}`); return { id: 8, accountId: acc }; });
    const first = s.save({ ...v, body: 'x' });
    await s.changeAccount(2);
    await first;
    await s.save({ ...v, body: 'y' });
    expect(order).toEqual(['save 7 1', 'move 7 2', 'save 8 2']);
    expect(ipcMock.deleteDraft).not.toHaveBeenCalled();
    expect(sent().every((d) => !('attachments' in d))).toBe(true); // the copy holds the uploads
  });

  it('a refused move leaves the draft and its account as they were; an unsaved message just takes the account', async () => {
    const s = new DraftSaver({ ...emptyInit(1), draftId: 7 }, 1);
    ipcMock.changeDraftAccount.mockRejectedValue('offline');
    await expect(s.changeAccount(2)).rejects.toBe('offline');
    await s.save(valuesOf(emptyInit(1)));
    expect(sent().map((d) => [d.id, d.accountId])).toEqual([[7, 1]]);

    const fresh = new DraftSaver(emptyInit(1), 1);
    await fresh.changeAccount(2);
    await fresh.save(valuesOf(emptyInit(1)));
    expect(ipcMock.changeDraftAccount).toHaveBeenCalledTimes(1);
    expect(sent().at(-1)).toMatchObject({ id: null, accountId: 2 });
  });

  it('a failed save leaves the chain going', async () => {
    const s = new DraftSaver(emptyInit(1), 1);
    ipcMock.saveDraft.mockRejectedValueOnce('offline');
    const v = valuesOf(emptyInit(1));
    await expect(s.save(v)).rejects.toBe('offline');
    expect((await s.save(v)).id).toBe(40);
    expect(sent().map((d) => d.id)).toEqual([null, null]);
  });
});

describe('dirty', () => {
  it('compares texts with the start state and the uploads by list', () => {
    const init = emptyInit(1);
    const v = valuesOf(init);
    expect(isDirty(init, v)).toBe(false);
    expect(isDirty(init, { ...v, subject: 'x' })).toBe(true);
    expect(isDirty(init, { ...v, files: [] })).toBe(true); // removed and added back is another list
  });
});

describe('sizes', () => {
  it.each([[1536, '2 KB'], [10, '1 KB'], [0, '1 KB']])('%d bytes', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('files chosen or dropped', () => {
  const NO_HANDLES = { error: 'the files came without their handles' };
  it.each<[unknown, unknown]>([
    [{ files: [{ handle: 'h1', filename: 'a.bin', size: 3 }, { handle: 'h2', filename: 'b.txt', size: 0 }], error: null },
      { handles: ['h1', 'h2'] }],
    [{ files: [], error: 'a.bin is larger than 25 MB' }, { error: 'a.bin is larger than 25 MB' }],
    [{ files: [], error: null }, { handles: [] }],
    // Content or a path in place of a handle is not a file the user chose.
    [{ files: [{ filename: 'a.bin', size: 3, contentBase64: 'AAEC' }], error: null }, NO_HANDLES],
    [{ files: [{ handle: '', filename: 'a.bin', size: 3 }] }, NO_HANDLES],
    [null, NO_HANDLES],
  ])('%j', (chosen, want) => {
    expect(handlesOf(chosen)).toEqual(want);
  });
});

describe('attaching', () => {
  it('saves a new message first, then attaches each file by its handle to that draft, in the chain', async () => {
    ipcMock.attachFile.mockImplementation(async (id: number, h: string) => ({ id, keptAttachments: [h] }));
    ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? 40, keptAttachments: [] }));
    const saver = new DraftSaver(emptyInit(1), 1);
    const v = valuesOf(emptyInit(1));
    const [, d] = await Promise.all([saver.save({ ...v, subject: 'a' }), saver.attach(v, ['h1', 'h2'])]);
    expect(sent().map((i) => i.id)).toEqual([null]);
    expect(ipcMock.attachFile.mock.calls).toEqual([[40, 'h1'], [40, 'h2']]);
    expect(d.keptAttachments).toEqual(['h2']);
  });
});
