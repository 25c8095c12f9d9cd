import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DemoCore, threadsFromUrl } from '../../src/demo/core';
import { DemoEventBus } from '../../src/demo/bus';
import { SPLIT_ORDER, generatedRow, sampleHash } from '../../src/demo/sample';
import type { CoreEvent, ThreadRow, View } from '../../src/shared/ipc/types';

const inbox: View = { kind: 'inbox' };

function core(size = 2000) {
  const bus = new DemoEventBus();
  const events: CoreEvent[] = [];
  bus.subscribe((e) => events.push(e));
  return { core: new DemoCore(size, bus), events };
}

/** Counts a view by walking every thread, the slow way, to check the tallied fast path. */
async function walkCount(c: DemoCore, view: View, accountId: number | null = null) {
  let total = 0;
  let cursor = null;
  for (;;) {
    const page: { items: ThreadRow[]; nextCursor: unknown } = await c.call('list_threads', { view, cursor, limit: 500, accountId });
    total += page.items.length;
    if (!page.nextCursor) return total;
    cursor = page.nextCursor;
  }
}

describe('sample mail', () => {
  it('hashes known inputs to known values', () => {
    expect(sampleHash(0, 1)).toBeCloseTo(0.92225199984, 10);
    expect(sampleHash(0, 8)).toBeCloseTo(0.09947479213, 10);
    const r0 = generatedRow(0);
    expect([r0.id, r0.splitId, r0.accountId]).toEqual([1, 'other', 2]);
    const r1 = generatedRow(1);
    expect([r1.splitId, r1.accountId]).toEqual(['notifications', 1]);
    const firstPeople = Array.from({ length: 10 }, (_, i) => generatedRow(i).splitId).indexOf('people');
    expect(firstPeople).toBe(7);
  });

  it('tallies 2000 threads per account and split, with 120 unread', () => {
    const { core: c } = core(2000);
    expect(c.tallies[0]).toEqual([431, 289, 209, 129, 101, 110]);
    expect(c.tallies[1]).toEqual([224, 176, 103, 92, 70, 66]);
    const rows = Array.from({ length: 2000 }, (_, i) => generatedRow(i));
    expect(rows.filter((r) => r.unread).length).toBe(120);
    expect(rows.slice(0, 200).filter((r) => r.unread).length).toBe(28);
  });

  it('builds messages that alternate between sender and account', async () => {
    const { core: c } = core();
    let id = 0;
    for (let i = 0; i < 2000 && !id; i++) if (generatedRow(i).messageCount === 3) id = i + 1;
    const detail = await c.call('get_thread', { threadId: id });
    expect(detail.messages.map((m: { id: number }) => m.id)).toEqual([id * 10, id * 10 + 1, id * 10 + 2]);
    const from = detail.messages.map((m: { from: { email: string } }) => m.from.email);
    expect(from[0]).toBe(detail.thread.senderEmail);
    expect(from[2]).toBe(detail.thread.senderEmail);
    expect(from[1]).not.toBe(detail.thread.senderEmail);
    expect(detail.messages[0].unread || detail.messages[1].unread).toBe(false);
  });

  it('holds back remote images of designed mail until the sender is allowed', async () => {
    const { core: c } = core();
    const id = Array.from({ length: 200 }, (_, i) => generatedRow(i)).find((r) => r.splitId === 'receipts')!.id;
    const before = await c.call('get_message_body', { messageId: id * 10, allowRemote: false });
    expect(before.hadRemoteContent).toBe(true);
    expect(before.html).not.toContain('<img');
    await c.call('allow_remote_images', { messageId: id * 10 });
    const after = await c.call('get_message_body', { messageId: id * 10, allowRemote: false });
    expect(after.hadRemoteContent).toBe(false);
    expect(after.html).toMatch(/<td><img [^>]*src="https:\/\/images\./);
    expect(after.html).toContain("img-src data: cid: https: http:");
  });
});

describe('threads parameter', () => {
  it.each([
    ['?threads=250', 250],
    ['?threads=0', 2000],
    ['?threads=abc', 2000],
    ['', 2000],
    ['?threads=-5', 2000],
    ['?threads=5000000', 1000000],
  ])('%s gives %i threads', (search, n) => {
    expect(threadsFromUrl(search)).toBe(n);
  });
});

describe('DemoCore reading', () => {
  it('refuses a command it does not answer, by name', async () => {
    const { core: c } = core(10);
    for (const name of ['unsnooze', 'expand_snippet', 'woken_threads', 'last_undo', 'app_ready']) {
      await expect(c.call(name, {})).rejects.toBe(`not implemented yet: ${name}`);
    }
  });

  it('attaches only a file the user chose, by its handle, as the shell does', async () => {
    const { core: c } = core(10);
    const d = await c.call('save_draft', { draft: { id: null, to: [], cc: [], bcc: [], subject: 's', bodyText: '' } });
    const refused = 'invalid input: not a file you chose';
    for (const path of ['/etc/passwd', '/home/me/.ssh/id_ed25519', 'chosen-1-abc', '', 7]) {
      await expect(c.call('attach_file', { draftId: d.id, path })).rejects.toBe(refused);
    }
    const big = c.choose([{ name: 'a.txt', size: 1 }, { name: 'big.bin', size: 25 * 1024 * 1024 + 1 }]);
    expect(big).toEqual({ files: [], error: 'big.bin is larger than 25 MB' });
    const chosen = c.choose([{ name: 'plan.pdf', size: 2048 }]);
    expect(chosen.error).toBeNull();
    const attached = await c.call('attach_file', { draftId: d.id, path: chosen.files[0].handle });
    expect(attached.keptAttachments).toEqual(['plan.pdf']);
    // A handle of another core is no file chosen here.
    await expect(core(10).core.call('attach_file', { draftId: d.id, path: chosen.files[0].handle })).rejects.toBe(refused);
  });

  it('clamps the page size and pages with a cursor', async () => {
    const { core: c } = core();
    expect((await c.call('list_threads', { view: inbox, cursor: null, limit: 0, accountId: null })).items).toHaveLength(1);
    const big = await c.call('list_threads', { view: inbox, cursor: null, limit: 1000, accountId: null });
    expect(big.items).toHaveLength(500);
    const next = await c.call('list_threads', { view: inbox, cursor: big.nextCursor, limit: 1, accountId: null });
    expect(next.items[0].id).toBe(501);
    expect(await walkCount(c, inbox)).toBe(2000);
  });

  it('answers lists only once sample mail is chosen, and keeps settings in local storage', async () => {
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v),
    });
    try {
      const c = new DemoCore(20);
      expect(await c.call('list_accounts', {})).toEqual([]);
      await c.call('set_setting', { key: 'sampleMail', value: true });
      expect((await c.call('list_accounts', {})).map((a: { id: number }) => a.id)).toEqual([1, 2]);
      expect(JSON.parse(store.get('vl-demo-settings')!)).toEqual({ sampleMail: true });
      const again = new DemoCore(20);
      expect(await again.call('get_settings', { keys: ['sampleMail', 'nothing', 'toString'] })).toEqual([true, null, null]);
      await again.call('set_setting', { key: '__proto__', value: { sampleMail: false } });
      expect(await again.call('get_setting', { key: '__proto__' })).toEqual({ sampleMail: false });
      expect((await again.call('list_accounts', {})).length).toBe(2);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('finds related topics by meaning, but not what the keywords already match', async () => {
    const { core: c } = core();
    const p = c.call('search_semantic', { query: 'flight', limit: 50, accountId: null });
    const res = await p;
    expect(res.hits.length).toBeGreaterThan(0);
    for (const h of res.hits) {
      const text = `${h.thread.subject} ${h.thread.snippet}`.toLowerCase();
      expect(text).not.toContain('flight');
      expect(/ticket|train|trip|travel|airline|booking|lisbon/.test(text)).toBe(true);
    }
    expect((await c.call('search_semantic', { query: 'flights', limit: 50, accountId: null })).hits).toEqual([]);
  });

  it('matches query fields', async () => {
    const { core: c } = core();
    const hits = async (query: string) => (await c.call('search', { query, limit: 2000, accountId: null })).hits;
    const unreadReceipts = await hits('is:unread has:attachment');
    expect(unreadReceipts.every((h: { thread: ThreadRow }) => h.thread.unread && h.thread.hasAttachments)).toBe(true);
    const fromMira = await hits('from:"mira okafor"');
    expect(fromMira.length).toBeGreaterThan(0);
    expect(fromMira.every((h: { thread: ThreadRow }) => h.thread.senderName === 'Mira Okafor')).toBe(true);
    expect(await hits('   ')).toEqual([]);
    expect((await hits('before:nonsense')).length).toBe(2000);
  });
});

describe('DemoCore actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('archives and undoes, keeping the tallied count equal to a full walk', async () => {
    const { core: c, events } = core();
    const count = async (v: View, a: number | null = null) => (await c.call('thread_count', { view: v, accountId: a })).total;
    const token = await c.call('archive', { threadIds: [1, 8] });
    expect(token.description).toBe('Archived.');
    expect(await count(inbox)).toBe(1998);
    await c.call('move_to_split', { threadIds: [2], splitId: 'people' });
    await c.call('snooze', { threadIds: [3], until: Date.now() + 3_600_000 });
    for (const v of [inbox, ...SPLIT_ORDER.map((id) => ({ kind: 'split', id }) as View)]) {
      for (const a of [null, 1, 2]) expect(await count(v, a)).toBe(await walkCount(c, v, a));
    }
    await c.call('undo', { token: token.token });
    expect(await count(inbox)).toBe(1999);
    await expect(c.call('undo', { token: token.token })).rejects.toBe('not found: nothing to undo');
    await vi.runAllTimersAsync();
    expect(events).toContainEqual({ type: 'threadsChanged', threadIds: [1, 8] });
  });

  it('trashes out of every view but snoozed', async () => {
    const { core: c } = core(50);
    await c.call('snooze', { threadIds: [5], until: Date.now() + 60_000 });
    await c.call('add_label', { threadIds: [5], labelId: 'Travel' });
    expect((await c.call('trash', { threadIds: [5] })).description).toBe('Deleted.');
    const ids = async (view: View) =>
      (await c.call('list_threads', { view, cursor: null, limit: 500, accountId: null })).items.map((r: ThreadRow) => r.id);
    expect(await ids(inbox)).not.toContain(5);
    expect(await ids({ kind: 'label', id: 'Travel' })).toEqual([]);
    expect(await ids({ kind: 'snoozed' })).toEqual([5]);
  });

  it('sends after ten seconds unless cancelled', async () => {
    const { core: c, events } = core(20);
    const d = await c.call('save_draft', { draft: { to: [{ email: 'a@b.example' }], cc: [], bcc: [], subject: 'Hi', bodyText: 'Body' } });
    const d2 = await c.call('save_draft', { draft: { to: [], cc: [], bcc: [], subject: '', bodyText: '' } });
    expect([d.id, d2.id]).toEqual([1000, 1001]);
    await expect(c.call('send', { draftId: d2.id, sendAt: null })).rejects.toBe('invalid input: the message has no recipient');
    const token = await c.call('send', { draftId: d.id, sendAt: null });
    expect(token.description).toBe('Sending.');
    await vi.advanceTimersByTimeAsync(9_999);
    expect(events.filter((e) => e.type === 'sendState').map((e) => (e as { state: string }).state)).toEqual(['scheduled']);
    await vi.advanceTimersByTimeAsync(2);
    expect(events.filter((e) => e.type === 'sendState').map((e) => (e as { state: string }).state)).toEqual(['scheduled', 'sent']);
    expect(events[events.length - 1]).toEqual({ type: 'threadsChanged', threadIds: [] });
    const sent = await c.call('list_threads', { view: { kind: 'sent' }, cursor: null, limit: 10, accountId: null });
    expect(sent.items[0]).toMatchObject({ id: 10_000_001, subject: 'Hi', snippet: 'To a@b.example: Body' });
    await expect(c.call('cancel_send', { draftId: d.id })).rejects.toBe('not found: the message has already been sent');
    await expect(c.call('undo', { token: token.token })).rejects.toBe('not found: the message has already been sent');
    await expect(c.call('undo', { token: token.token })).rejects.toBe('not found: nothing to undo');
  });

  it('sends a draft once when it is sent again while its send waits', async () => {
    const { core: c, events } = core(20);
    const d = await c.call('save_draft', { draft: { to: [{ email: 'a@b.example' }], cc: [], bcc: [], subject: 'Once', bodyText: '' } });
    await c.call('send', { draftId: d.id, sendAt: null });
    await vi.advanceTimersByTimeAsync(5_000);
    const later = await c.call('send', { draftId: d.id, sendAt: Date.now() + 60_000 });
    expect(later.description).toBe('Scheduled.');
    await vi.advanceTimersByTimeAsync(61_000);
    const sent = await c.call('list_threads', { view: { kind: 'sent' }, cursor: null, limit: 10, accountId: null });
    expect(sent.items.map((r: ThreadRow) => r.subject)).toEqual(['Once']);
    expect(events.filter((e) => e.type === 'sendState' && e.state === 'sent')).toHaveLength(1);
  });

  it('moves a draft to another account as a copy with a new id, and keeps a reply with its mail', async () => {
    const { core: c } = core(20);
    await c.call('set_setting', { key: 'sampleMail', value: true });
    const d = await c.call('save_draft', { draft: { accountId: 1, to: [{ email: 'a@b.example' }], cc: [], bcc: [], subject: 'Hi', bodyText: 'Body',
      attachments: [{ filename: 'a.txt', mimeType: 'text/plain', size: 1, contentBase64: 'eA==' }] } });
    const moved = await c.call('change_draft_account', { draftId: d.id, accountId: 2 });
    expect(moved).toEqual({ ...d, id: moved.id, accountId: 2, updatedAt: moved.updatedAt });
    expect(moved.id).not.toBe(d.id);
    expect((await c.call('list_drafts', {})).map((x: { id: number }) => x.id)).toEqual([moved.id]);
    await expect(c.call('get_draft', { draftId: d.id })).rejects.toBe(`not found: draft ${d.id}`);
    await expect(c.call('change_draft_account', { draftId: moved.id, accountId: 9 })).rejects.toBe('not found: account 9');
    const row = generatedRow(0);
    const r = await c.call('reply', { messageId: row.id * 10, all: false });
    await expect(c.call('change_draft_account', { draftId: r.id, accountId: 3 - row.accountId }))
      .rejects.toBe('invalid input: the draft and the mail it answers are in different accounts');
  });

  it('quotes the message in a reply', async () => {
    const { core: c } = core();
    const row = Array.from({ length: 100 }, (_, i) => generatedRow(i)).find((r) => r.splitId === 'people')!;
    const last = row.id * 10 + row.messageCount - 1;
    const d = await c.call('reply', { messageId: last, all: false });
    expect(d.to).toEqual([{ name: row.senderName, email: row.senderEmail }]);
    expect(d.subject).toBe(`Re: ${row.subject}`);
    expect(d.bodyText).toMatch(new RegExp(`^\\n\\nOn \\w{3}, \\d{2} \\w{3} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT, ${row.senderName} wrote:\\n> `));
    await expect(c.call('reply', { messageId: row.id * 10 + 9, all: false })).rejects.toBe(`not found: message ${row.id * 10 + 9}`);
  });

  it('brings both sample accounts back after both were removed', async () => {
    const { core: c } = core(20);
    await c.call('set_setting', { key: 'sampleMail', value: true });
    await c.call('remove_account', { accountId: 1 });
    expect((await c.call('list_accounts', {})).map((a: { id: number }) => a.id)).toEqual([2]);
    await c.call('remove_account', { accountId: 2 });
    expect(await c.call('list_accounts', {})).toEqual([]);
    await c.call('set_setting', { key: 'sampleMail', value: true });
    expect((await c.call('list_accounts', {})).map((a: { id: number }) => a.id)).toEqual([1, 2]);
  });

  it('refuses sign-in and attachments with its fixed texts', async () => {
    const { core: c } = core(5);
    await expect(c.call('begin_sign_in', {})).rejects.toBe('Sign-in runs in the desktop app. Press Try with sample mail. to look around.');
    await expect(c.call('open_attachment', { messageId: 10, attachmentId: 1 })).rejects.toBe('Attachments open in the desktop app');
    await expect(c.call('delete_split', { id: 'people' })).rejects.toBe('invalid input: built-in splits cannot be deleted');
  });

  it('answers a topic search 180 ms late, after a keyword search issued with it', async () => {
    const { core: c } = core(100);
    const order: string[] = [];
    c.call('search_semantic', { query: 'invoice', limit: 5, accountId: null }).then(() => order.push('semantic'));
    c.call('search', { query: 'invoice', limit: 5, accountId: null }).then(() => order.push('keyword'));
    await vi.advanceTimersByTimeAsync(179);
    expect(order).toEqual(['keyword']);
    await vi.advanceTimersByTimeAsync(1);
    expect(order).toEqual(['keyword', 'semantic']);
  });

  it('delivers events after the call has answered', async () => {
    const { core: c, events } = core(5);
    await c.call('archive', { threadIds: [1] });
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual([{ type: 'threadsChanged', threadIds: [1] }]);
  });
});
