import { describe, expect, it } from 'vitest';
import type { ThreadRow, UndoToken } from '../ipc/types';
import { type ActionRecord, createActions } from './optimistic';
import { ThreadListModel } from './model';
import { settle } from '../testing/settle';

const row = (id: number): ThreadRow => ({
  id, accountId: 1, subject: `s${id}`, senderName: 'n', senderEmail: 'n@x.test', snippet: '',
  lastDate: 1e12 - id, messageCount: 1, unread: id % 2 === 0, hasAttachments: false,
  splitId: 'people', snoozedUntil: null, inInbox: true, starred: false,
});

/** A call that answers when the test says so. */
function pending() {
  let ok!: (t: UndoToken) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<UndoToken>((a, b) => { ok = a; fail = b; });
  return { call: () => promise, ok: (token: string) => ok({ token, description: '', expiresAt: 0 }), fail };
}

/** Six rows (the even ones unread) and a record of everything the actions tell the window. */
function setup() {
  const model = ThreadListModel.fixed([1, 2, 3, 4, 5, 6].map(row));
  model.total = 6;
  const log: string[] = [];
  const undone: string[] = [];
  let undoAnswer: Promise<unknown> = Promise.resolve(null);
  const a = createActions({
    model: () => model,
    rememberFocus: (_m, id) => log.push(`focus ${id}`),
    clearSelection: () => log.push('selection cleared'),
    showToast: (text, hint) => log.push(`toast ${text}${hint ? ` [${hint}]` : ''}`),
    showError: (text) => log.push(`error ${text}`),
    undoKey: () => 'Z',
    undo: (token) => { undone.push(token); return undoAnswer; },
  });
  const act = (over: Partial<ActionRecord>, call: () => Promise<UndoToken>) =>
    a.applyAction({ title: 'Archive', done: 'Archived.', key: 'E', ids: [], remove: false, call, ...over });
  return {
    ...a, model, log, undone, act,
    ids: () => model.rows.map((r) => r.id),
    answerUndo(p: Promise<unknown>) { undoAnswer = p; },
  };
}

describe('applyAction', () => {
  it.each([
    ['removes', { ids: [5, 2, 4], remove: true }, [1, 3, 6], [false, false, true]],
    ['patches', { ids: [2, 3], patch: { unread: false } }, [1, 2, 3, 4, 5, 6], [false, false, false, true, false, true]],
    ['leaves alone', { ids: [2, 3] }, [1, 2, 3, 4, 5, 6], [false, true, false, true, false, true]],
  ] as const)('%s the rows at once; a failed call puts every row back as it was', async (_, over, after, unread) => {
    const s = setup();
    const original = s.model.rows.map((r) => ({ ...r }));
    const p = pending();
    s.act({ ...over, ids: [...over.ids] }, p.call);
    expect(s.ids()).toEqual(after);
    expect(s.model.rows.map((r) => r.unread)).toEqual(unread);
    expect(s.model.total).toBe(after.length);
    expect(s.log).toEqual(['selection cleared', 'toast Archived. [Z]']);

    p.fail('offline');
    await settle();
    expect(s.model.rows).toEqual(original);
    expect(s.model.total).toBe(6);
    // The focus goes to the first removed row in list order, not in the order of the ids.
    expect(s.log.slice(2)).toEqual([...('remove' in over ? ['focus 2'] : []), 'error Archive failed: offline. Press E to try again.']);
    expect(s.stack.size).toBe(0);
  });

  it('with no ids does nothing', () => {
    const s = setup();
    s.act({ ids: [], remove: true }, () => Promise.reject('never called'));
    expect(s.log).toEqual([]);
    expect(s.stack.size).toBe(0);
  });

  it('counts a call that throws before answering as failed', async () => {
    const s = setup();
    s.act({ ids: [1], remove: true }, () => { throw new Error('no core'); });
    expect(s.ids()).toEqual([2, 3, 4, 5, 6]);
    await settle();
    expect(s.ids()).toEqual([1, 2, 3, 4, 5, 6]);
    expect(s.log.at(-1)).toBe('error Archive failed: no core. Press E to try again.');
  });
});

describe('undoLast', () => {
  it('undoes the newest action first, each with its own token, then has nothing left', async () => {
    const s = setup();
    for (const id of [1, 2, 3]) {
      const p = pending();
      s.act({ ids: [id], remove: true }, p.call);
      p.ok(`t${id}`);
    }
    await settle();
    expect(s.ids()).toEqual([4, 5, 6]);
    s.log.length = 0;
    s.undoLast();
    expect(s.ids()).toEqual([3, 4, 5, 6]);
    s.undoLast();
    s.undoLast();
    expect(s.ids()).toEqual([1, 2, 3, 4, 5, 6]);
    await settle();
    expect(s.undone).toEqual(['t3', 't2', 't1']);
    s.undoLast();
    expect(s.log).toEqual([
      'focus 3', 'toast Undone.', 'focus 2', 'toast Undone.', 'focus 1', 'toast Undone.', 'toast Nothing to undo.',
    ]);
  });

  it('brings the rows back before the action has answered and undoes in the core only once it succeeded', async () => {
    const s = setup();
    const first = pending();
    const second = pending();
    s.act({ ids: [2], remove: true }, first.call);
    s.act({ ids: [3], remove: true }, second.call);
    s.undoLast();
    expect(s.ids()).toEqual([1, 3, 4, 5, 6]);
    await settle();
    expect(s.undone).toEqual([]);
    second.ok('late');
    await settle();
    expect(s.undone).toEqual(['late']);

    // The older action fails after its undo: its rows come back once (the focus is not pulled to
    // them again), and the core is not asked to undo.
    s.undoLast();
    s.log.length = 0;
    first.fail('offline');
    await settle();
    expect(s.ids()).toEqual([1, 2, 3, 4, 5, 6]);
    expect(s.undone).toEqual(['late']);
    expect(s.log).toEqual(['error Archive failed: offline. Press E to try again.']);
  });

  it('keeps the newest 50 actions', async () => {
    const s = setup();
    for (let i = 0; i < 51; i++) s.act({ ids: [1 + (i % 6)] }, async () => ({ token: `t${i}`, description: '', expiresAt: 0 }));
    await settle();
    for (let i = 0; i < 51; i++) s.undoLast();
    await settle();
    expect(s.undone).toHaveLength(50);
    expect(s.undone.at(-1)).toBe('t1');
    expect(s.log.at(-1)).toBe('toast Nothing to undo.');
  });

  it('says when the core refuses the undo; the next undo takes the older action', async () => {
    const s = setup();
    for (const id of [1, 2]) s.act({ ids: [id], remove: true }, async () => ({ token: `t${id}`, description: '', expiresAt: 0 }));
    await settle();
    s.answerUndo(Promise.reject('invalid input: too late to undo'));
    s.undoLast();
    await settle();
    expect(s.ids()).toEqual([2, 3, 4, 5, 6]);
    expect(s.log.at(-1)).toBe('error Undo failed: invalid input: too late to undo. Press Z to try again.');
    s.answerUndo(Promise.resolve(null));
    s.undoLast();
    await settle();
    expect(s.undone).toEqual(['t2', 't1']);
    expect(s.ids()).toEqual([1, 2, 3, 4, 5, 6]);
  });
});
