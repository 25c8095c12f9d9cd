import { describe, expect, it } from 'vitest';
import { type Cursor, type Page, ThreadListModel, type ThreadRow, type View, listCacheKey } from './model';
import { settle } from '../testing/settle';

function row(id: number): ThreadRow {
  return {
    id, accountId: 1, subject: `s${id}`, senderName: 'n', senderEmail: 'n@x.test', snippet: '',
    lastDate: 1e12 - id * 1000, messageCount: 1, unread: false, hasAttachments: false,
    splitId: 'people', snoozedUntil: null, inInbox: true, starred: false,
  };
}

/** A view of `n` threads (ids 1..n) whose pages answer when released. */
function fakeCore(n: number) {
  const calls: { cursor: Cursor | null; limit: number }[] = [];
  const waiting: (() => void)[] = [];
  let manual = false;
  let fail: string | null = null;
  const fetchPage = (_v: View, cursor: Cursor | null, limit: number) => {
    calls.push({ cursor, limit });
    const from = cursor ? cursor.threadId : 0;
    const ids = Array.from({ length: Math.max(0, Math.min(limit, n - from)) }, (_, i) => from + i + 1);
    const page: Page = {
      items: ids.map(row),
      nextCursor: from + ids.length < n ? { lastDate: 0, threadId: from + ids.length } : null,
    };
    return new Promise<Page>((res, rej) => {
      const go = () => (fail ? rej(new Error(fail)) : res(page));
      if (manual) waiting.push(go); else go();
    });
  };
  return {
    calls, waiting,
    set manual(v: boolean) { manual = v; },
    set fail(v: string | null) { fail = v; },
    setSize(k: number) { n = k; },
    model: () => new ThreadListModel({ kind: 'inbox' }, fetchPage, async () => ({ total: n, unread: 0 })),
  };
}

describe('loading', () => {
  it('counts first, reads two pages of 100 and switches to 500 when far behind', async () => {
    const core = fakeCore(1000);
    const m = core.model();
    m.start();
    await settle();
    expect(m.total).toBe(1000);
    expect(m.rows).toHaveLength(200);
    expect(m.count()).toBe(1000);
    expect(core.calls.map(c => c.limit)).toEqual([100, 100]);
    m.ensure(900);
    await settle();
    expect(core.calls.map(c => c.limit)).toEqual([100, 100, 500, 500]);
    expect(m.done).toBe(true);
    expect(m.count()).toBe(1000);
  });

  it('keeps loaded rows on a failed page and loads again on the next ensure', async () => {
    const core = fakeCore(300);
    const m = core.model();
    core.fail = 'offline';
    m.start();
    await settle();
    expect(m.error).toBe('offline');
    expect(m.loading).toBe(false);
    core.fail = null;
    m.ensure(10);
    await settle();
    expect(m.error).toBeNull();
    expect(m.rows).toHaveLength(200);
  });

  it('a refresh drops the answer of a page that was waiting', async () => {
    const core = fakeCore(1000);
    const m = core.model();
    m.start();
    await settle();
    core.manual = true;
    m.ensure(250);                 // the loop waits for the page after row 200
    const r = m.refresh();
    core.waiting.splice(0).forEach(f => f());
    await settle();
    core.manual = false;
    core.waiting.splice(0).forEach(f => f());
    await r;
    await settle();
    const ids = m.rows.map(x => x.id);
    expect(ids).toEqual(Array.from({ length: ids.length }, (_, i) => i + 1));
  });

  it('a load asked for during a refresh does not read from the old cursor', async () => {
    const core = fakeCore(1000);
    const m = core.model();
    m.start();
    await settle();                // 200 rows, idle
    core.manual = true;
    const r = m.refresh();         // reads the first 110 again
    m.ensure(400);
    core.waiting.shift()!();       // the refresh's page lands first
    await r;
    core.manual = false;
    core.waiting.splice(0).forEach(f => f());
    await settle();
    await settle();
    const ids = m.rows.map(x => x.id);
    expect(ids.length).toBeGreaterThanOrEqual(450);
    expect(ids).toEqual(Array.from({ length: ids.length }, (_, i) => i + 1));
  });

  it('a failed refresh keeps the old rows', async () => {
    const core = fakeCore(150);
    const m = core.model();
    m.start();
    await settle();
    core.fail = 'boom';
    await m.refresh();
    expect(m.rows).toHaveLength(150);
    expect(m.done).toBe(true);
    expect(m.error).toBe('boom');
  });
});

describe('remove, restore, patch', () => {
  it('hides removed rows, even from later pages, until restored', async () => {
    const core = fakeCore(10);
    const m = core.model();
    m.start();
    await settle();
    let notes = 0;
    m.subscribe(() => notes++);
    const gone = m.remove([2, 5, 9]);
    expect(gone.map(([p, r]) => [p, r.id])).toEqual([[1, 2], [4, 5], [8, 9]]);
    expect(m.total).toBe(7);
    await m.refresh();
    expect(m.rows.map(r => r.id)).toEqual([1, 3, 4, 6, 7, 8, 10]);
    m.restore([gone[2], gone[0], gone[1]]);
    expect(m.rows.map(r => r.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(m.remove([42])).toEqual([]);
    expect(m.hidden.has(42)).toBe(false);
    const before = notes;
    m.patch([3], { unread: true });
    m.patch([77], { unread: true });
    expect(notes).toBe(before + 1);
    expect(m.rows[2].unread).toBe(true);
  });

  it('restoring a row that is present only un-hides it', () => {
    const m = ThreadListModel.fixed([row(1), row(2)]);
    const gone = m.remove([2]);
    m.rows.push(row(2));
    m.restore(gone);
    expect(m.rows.map(r => r.id)).toEqual([1, 2]);
    expect(m.hidden.size).toBe(0);
  });
});

it('keys models by view and scope', () => {
  expect(listCacheKey({ kind: 'split', id: 'people' }, null)).toBe('{"kind":"split","id":"people"}@all');
  expect(listCacheKey({ kind: 'inbox' }, 2)).toBe('{"kind":"inbox"}@2');
});

describe('changes in flight', () => {
  it('a list read while the core has not answered a change is not shown; the next read is', async () => {
    const core = fakeCore(5);
    const m = core.model();
    m.start();
    await settle();
    // An archive of 1 and 2, shown at once; then its undo puts them back before the core answered it.
    const removed = m.remove([1, 2]);
    m.restore(removed);
    let answer = () => {};
    const undo = m.whileChanging(() => new Promise<void>((ok) => { answer = ok; }));
    // A refresh reads the list meanwhile: what it reads may predate the undo (here, three rows).
    core.setSize(3);
    await m.refresh();
    expect(m.rows.map((r) => r.id)).toEqual([1, 2, 3, 4, 5]);
    // Once the undo has answered, the list is read again and shown.
    core.setSize(5);
    answer();
    await undo;
    await settle();
    expect(m.rows.map((r) => r.id)).toEqual([1, 2, 3, 4, 5]);
    expect(core.calls.length).toBeGreaterThan(2);
  });
});

describe('a refresh for the threads that changed', () => {
  /** 700 rows loaded, the calls made before the refresh forgotten. */
  async function loaded() {
    const core = fakeCore(1000);
    const m = core.model();
    m.start();
    await settle();
    m.ensure(600);
    await settle();
    expect(m.rows).toHaveLength(700);
    core.calls.length = 0;
    return { core, m };
  }
  const inOrder = (m: ThreadListModel) => m.rows.map(r => r.id).every((id, i, all) => i === 0 || id > all[i - 1]);

  it('reads only the rows the change touches, however many are loaded', async () => {
    type Read = { cursor: number | null; limit: number };
    const cases: [name: string, changed: number[], reads: Read[], rows: number][] = [
      ['a row the page took out itself (an archive)', [650], [], 699],
      ['a loaded row far down', [640], [{ cursor: 639, limit: 11 }], 700],
      ['two loaded rows: the stretch between them', [600, 605], [{ cursor: 599, limit: 16 }], 700],
      ['the first row', [1], [{ cursor: null, limit: 11 }], 700],
      ['a thread not loaded (new mail): the first page', [5000], [{ cursor: null, limit: 100 }], 700],
      ['every thread: the rows wanted', [], [{ cursor: null, limit: 500 }, { cursor: 500, limit: 150 }], 650],
    ];
    for (const [name, changed, reads, rows] of cases) {
      const { core, m } = await loaded();
      if (name.includes('archive')) m.remove([650]);
      await m.refresh(changed.length > 0 ? changed : null);
      expect(core.calls.map(c => ({ cursor: c.cursor?.threadId ?? null, limit: c.limit })), name).toEqual(reads);
      expect(m.rows.length, name).toBe(rows);
      expect(inOrder(m), name).toBe(true);
      expect(m.done, name).toBe(false);
      expect(m.total, name).toBe(1000);
    }
  });

  it('a refresh held back by a change in flight still reads only the changed rows', async () => {
    const { core, m } = await loaded();
    m.remove([650]);
    let answer = () => {};
    const archive = m.whileChanging(() => new Promise<void>((ok) => { answer = ok; }));
    await m.refresh([650]);
    answer();
    await archive;
    await settle();
    expect(core.calls).toEqual([]);
    expect(m.rows).toHaveLength(699);
  });
});
