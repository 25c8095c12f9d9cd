import { beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock } = vi.hoisted(() => ({ ipcMock: { saveDraft: vi.fn(), deleteDraft: vi.fn() } }));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock }));

import type { AttachmentUpload, DraftInput } from '../../shared/ipc/types';
import { emptyInit } from '../../shared/state/composer';
import { sizeText, uploadOf } from './files';
import { DraftSaver, isDirty, valuesOf } from './saver';

const file = (filename: string): AttachmentUpload => ({ filename, mimeType: 'text/plain', size: 1, contentBase64: 'eA==' });
const sent = () => ipcMock.saveDraft.mock.calls.map((c) => c[0] as DraftInput);

beforeEach(() => {
  ipcMock.saveDraft.mockReset();
  ipcMock.deleteDraft.mockReset();
  let next = 40;
  ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => ({ ...d, id: d.id ?? next++ }));
  ipcMock.deleteDraft.mockResolvedValue(null);
});

describe('DraftSaver', () => {
  it('saves in order: the first save creates the draft, later ones update it, each with the values asked for', async () => {
    const init = emptyInit(1);
    const s = new DraftSaver(init);
    const v = valuesOf(init);
    const a = s.save({ ...v, to: '"Ann" <ann@x.test>; bob@y.test', subject: 'one' }, 1);
    const b = s.save({ ...v, subject: 'two' }, 1);
    expect((await a).id).toBe(40);
    expect((await b).id).toBe(40);
    expect(sent().map((d) => [d.id, d.subject, d.bodyHtml])).toEqual([[null, 'one', null], [40, 'two', null]]);
    expect(sent()[0].to).toEqual([{ name: 'Ann', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]);
  });

  it('sends the uploads only when the list changed since the last save', async () => {
    const init = { ...emptyInit(1), draftId: 7, attachments: [file('a'), file('b')] };
    const s = new DraftSaver(init);
    const v = valuesOf(init);
    await s.save({ ...v, body: 'x' }, 1);
    const fewer = { ...v, files: [v.files[1]] };
    await s.save(fewer, 1);
    await s.save({ ...fewer, body: 'y' }, 1);
    expect(sent().map((d) => ('attachments' in d ? d.attachments!.map((f) => f.filename) : 'kept'))).toEqual(['kept', ['b'], 'kept']);
  });

  it('after a change of account deletes the old draft before the next save creates a new one', async () => {
    const init = { ...emptyInit(1), attachments: [file('a')] };
    const s = new DraftSaver(init);
    const v = { ...valuesOf(init), body: 'x' };
    await s.save(v, 1);
    const order: string[] = [];
    ipcMock.deleteDraft.mockImplementation(async (id: number) => { order.push(`delete ${id}`); throw new Error('gone'); });
    ipcMock.saveDraft.mockImplementation(async (d: DraftInput) => { order.push(`save ${d.id} ${d.accountId}`); return { ...d, id: 41 }; });
    s.changeAccount();
    expect((await s.save(v, 2)).id).toBe(41);
    expect(order).toEqual(['delete 40', 'save null 2']);
    expect(sent().at(-1)!.attachments).toEqual(v.files); // the new draft gets the uploads
  });

  it('a failed save leaves the chain going', async () => {
    const s = new DraftSaver(emptyInit(1));
    ipcMock.saveDraft.mockRejectedValueOnce('offline');
    const v = valuesOf(emptyInit(1));
    await expect(s.save(v, 1)).rejects.toBe('offline');
    expect((await s.save(v, 1)).id).toBe(40);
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

describe('uploads', () => {
  it.each([
    [{ name: 'a.bin', type: '', size: 1536 }, 'data:;base64,AAEC', 'application/octet-stream', 'AAEC', '2 KB'],
    [{ name: 'a.txt', type: 'text/plain', size: 10 }, 'data:', 'text/plain', '', '1 KB'],
  ])('%j', (f, url, mime, content, size) => {
    expect(uploadOf(f, url)).toEqual({ filename: f.name, mimeType: mime, size: f.size, contentBase64: content });
    expect(sizeText(f.size)).toBe(size);
  });
});
