import { beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock, said } = vi.hoisted(() => ({
  ipcMock: { send: vi.fn(), cancelSend: vi.fn(), undo: vi.fn() },
  said: [] as string[],
}));
vi.mock('../../shared/ipc/client', () => ({ ipc: ipcMock }));
vi.mock('../../shared/state/notices', () => ({
  showToast: (t: { text: string; hint?: string }) => said.push(`toast ${t.text}${t.hint ? ` [${t.hint}]` : ''}`),
  showError: (t: string) => said.push(`error ${t}`),
}));

import type { Draft } from '../../shared/ipc/types';
import { undoLast } from '../../shared/state/actions';
import { composer, emptyInit, openComposer, registerComposer } from '../../shared/state/composer';
import { type SendOutcome, pendingSends, sendFromComposer, sendOutcomes, settleSend } from './send';

const draft = { id: 7, accountId: 1, threadId: null, inReplyTo: null, to: [{ email: 'a@x.test' }], cc: [], bcc: [],
  subject: 'Hi', bodyText: 'Soon.', attachments: [], keptAttachments: [] } as unknown as Draft;

/** An open composer with "a@x.test" in To (or nobody). */
let unregister = () => {};
function compose(to: string | null) {
  unregister();
  openComposer(emptyInit(1));
  unregister = registerComposer({
    save: async () => draft, showField() {}, attach() {}, insert() {}, account: () => 1, dirty: () => true,
    recipient: () => (to ? { email: to } : null),
  });
}

beforeEach(() => {
  unregister();
  composer.set(null);
  said.length = 0;
  pendingSends.clear();
  sendOutcomes.clear();
  for (const f of Object.values(ipcMock)) f.mockReset();
});

describe('sendFromComposer', () => {
  it('without a recipient sends nothing and keeps the composer', async () => {
    compose(null);
    await sendFromComposer(null);
    expect(said).toEqual(['error The message has no recipient. Type one in To, then press Ctrl+Enter.']);
    expect(ipcMock.send).not.toHaveBeenCalled();
    expect(composer.get()).not.toBeNull();
  });

  it('closes the composer, and undo cancels the send and brings the draft back; once sent, undo says so', async () => {
    compose('a@x.test');
    ipcMock.send.mockResolvedValue({ token: 't' });
    ipcMock.cancelSend.mockResolvedValue(null);
    await sendFromComposer(null);
    expect(ipcMock.send).toHaveBeenCalledWith(7, null);
    expect(composer.get()).toBeNull();
    expect(said).toEqual(['toast Sending. [Z]']);
    undoLast();
    await vi.waitFor(() => expect(composer.get()).toMatchObject({ draftId: 7, to: 'a@x.test', body: 'Soon.', focus: 'body' }));
    expect(ipcMock.cancelSend).toHaveBeenCalledWith(7);
    expect(said.at(-1)).toBe('toast Not sent.');

    compose('a@x.test');
    await sendFromComposer(Date.now() + 60_000);
    pendingSends.delete(7); // its `sent` event arrived
    undoLast();
    expect(said.slice(-2)).toEqual(['toast Scheduled. [Z]', 'error It has already been sent. Press G T to see it.']);
  });

  it('sends nothing when another composer opened while the draft was saving, even before it is drawn', async () => {
    compose('a@x.test');
    let saveDone: (d: Draft) => void = () => {};
    unregister();
    unregister = registerComposer({
      save: () => new Promise<Draft>((r) => { saveDone = r; }), showField() {}, attach() {}, insert() {},
      account: () => 1, dirty: () => false, recipient: () => ({ email: 'a@x.test' }),
    });
    const sending = sendFromComposer(null);
    openComposer({ ...emptyInit(1), subject: 'next' });
    saveDone(draft);
    await sending;
    expect(ipcMock.send).not.toHaveBeenCalled();
    expect(composer.get()).toMatchObject({ subject: 'next' });
    expect(pendingSends.size).toBe(0);
  });

  it('a failed send reopens the composer with the draft and leaves nothing to undo', async () => {
    compose('a@x.test');
    ipcMock.send.mockRejectedValue('offline');
    await sendFromComposer(null);
    await vi.waitFor(() => expect(composer.get()).toMatchObject({ draftId: 7 }));
    expect(pendingSends.size).toBe(0);
    expect(said.at(-1)).toBe('error Sending failed: offline. Press Ctrl+Enter to try again.');
    undoLast();
    expect(said.at(-1)).toBe('toast Nothing to undo.');
  });

  it.each<[SendOutcome | 'sent', string]>([
    ['sent', 'It has already been sent. Press G T to see it.'],
    [{ state: 'failed', error: 'mailbox full' }, 'It did not send: mailbox full. Press Ctrl+Enter to try again.'],
    [{ state: 'failed', error: null }, 'It did not send: no reason given. Press Ctrl+Enter to try again.'],
    [{ state: 'uncertain' },
      'It may have gone out: Gmail did not confirm it, so it is being checked. Press Ctrl+K, then Send again or Discard.'],
  ])('an undo after the outcome %j says what happened', async (outcome, text) => {
    compose('a@x.test');
    ipcMock.send.mockResolvedValue({ token: 't' });
    await sendFromComposer(null);
    settleSend(7, outcome);
    undoLast();
    expect(said.at(-1)).toBe(`error ${text}`);
    expect(ipcMock.cancelSend).not.toHaveBeenCalled();
  });
});

describe('a composer opened again over another', () => {
  /** Another composer, changed, opened after the send: answers the subjects its saves were asked for. */
  function another(): string[] {
    const saves: string[] = [];
    openComposer({ ...emptyInit(1), subject: 'other' });
    unregister = registerComposer({
      save: async () => { saves.push(composer.get()!.subject); return { ...draft, id: 9 }; },
      showField() {}, attach() {}, insert() {}, account: () => 1, dirty: () => true, recipient: () => null,
    });
    return saves;
  }

  it.each([
    ['a refused send', async (fail: (e: string) => void) => fail('offline')],
    ['a failed sendState', async () => settleSend(7, { state: 'failed', error: 'bounced' })],
    ['an undo in time', async () => { ipcMock.cancelSend.mockResolvedValue(null); undoLast(); }],
  ])('by %s saves the open one first', async (_, path) => {
    compose('a@x.test');
    let fail: (e: string) => void = () => {};
    ipcMock.send.mockReturnValue(new Promise((_, reject) => { fail = reject; }));
    await sendFromComposer(null);
    const saves = another();
    await path(fail);
    await vi.waitFor(() => expect(composer.get()).toMatchObject({ draftId: 7, subject: 'Hi' }));
    expect(saves).toEqual(['other']);
  });
});
