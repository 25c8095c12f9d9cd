import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const { ipcMock, notices } = vi.hoisted(() => ({
  ipcMock: {
    search: vi.fn(), searchSemantic: vi.fn(), searchServer: vi.fn(), moreLikeThis: vi.fn(),
    listThreads: vi.fn(), threadCount: vi.fn(),
  },
  notices: [] as string[],
}));
vi.mock('../ipc/client', () => ({ ipc: ipcMock }));
vi.mock('./notices', () => ({
  showError: (t: string) => notices.push(`error ${t}`),
  showToast: (t: { text: string }) => notices.push(`toast ${t.text}`),
}));

import type { Account, SearchResults, ThreadRow } from '../ipc/types';
import { accounts } from './accounts';
import { navigation, setScope } from './navigation';
import { FIRST_LIMIT, PAUSE_MS, mergeHits, missingCommand, openSearch, runSearch, searchGmail, showSimilar } from './search';
import { settle } from '../testing/settle';

const row = (id: number) => ({ id, subject: `s${id}`, snippet: '', accountId: 1 }) as ThreadRow;
const answer = (query: string, ids: number[], more: Partial<SearchResults> = {}): SearchResults => ({
  query, hits: ids.map((id) => ({ thread: row(id), messageId: id * 10, highlight: `<mark>s${id}</mark>`, score: 1 })),
  fromServer: false, tookMs: 0, ...more,
});
const range = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i);

const shown = () => navigation.get().search!;
const ids = () => shown().model.rows.map((r) => r.id);
const calls = (f: { mock: { calls: unknown[][] } }) => f.mock.calls.map((c) => c.slice(0, 2));
/** Lets every answered promise and the timers up to `ms` run. */

beforeEach(() => {
  vi.useFakeTimers();
  for (const f of Object.values(ipcMock)) f.mockReset();
  notices.length = 0;
  navigation.set({ view: { kind: 'inbox' }, scope: null, search: null, focus: 0, opened: false, selection: new Set() });
  ipcMock.searchSemantic.mockImplementation(async (q: string) => answer(q, []));
  ipcMock.listThreads.mockResolvedValue({ items: [], nextCursor: null });
  ipcMock.threadCount.mockResolvedValue({ total: 0, unread: 0 });
  openSearch();
});
afterEach(() => vi.useRealTimers());

describe('runSearch passes', () => {
  it('asks one small pass at a time: keys typed meanwhile make one pass for the last query, whose answer alone is shown; the later passes run once', async () => {
    const held = new Map<string, () => void>();
    ipcMock.search.mockImplementation((q: string) => new Promise((r) => held.set(q, () => r(answer(q, [q.length])))));
    for (const q of ['i', 'in', 'inv']) runSearch(q);
    expect(shown().query).toBe('inv'); // the field shows each key at once
    await settle();
    expect(calls(ipcMock.search)).toEqual([['i', FIRST_LIMIT]]);
    held.get('i')!();
    await settle();
    expect(ids()).toEqual([]); // the answer to "i" came after "inv" was typed
    expect(calls(ipcMock.search)).toEqual([['i', FIRST_LIMIT], ['inv', FIRST_LIMIT]]);
    for (const q of ['invo', 'invoi']) runSearch(q);
    held.get('inv')!();
    await settle();
    expect(ids()).toEqual([]);
    held.get('invoi')!();
    await settle(PAUSE_MS + 10);
    expect(calls(ipcMock.search)).toEqual(['i', 'inv', 'invoi'].map((q) => [q, FIRST_LIMIT]));
    expect(ids()).toEqual([5]);
    expect(calls(ipcMock.searchSemantic)).toEqual([['invoi', 50]]);
  });

  it.each([
    // first pass hits, second pass hits, semantic hits -> rows, marked by meaning, second pass called
    ['a page that is not full gets no second pass', range(1, 12), null, [5, 40, 41], [...range(1, 12), 40, 41], [40, 41], false],
    ['a full page is replaced by the larger pass', range(1, 50), range(1, 120), [60, 130], [...range(1, 120), 130], [130], true],
  ])('%s; then the semantic pass appends what is new, marked', async (_, first, second, semantic, rows, marked, called) => {
    ipcMock.search.mockImplementation(async (q: string, limit: number) => answer(q, limit === FIRST_LIMIT ? first : second!));
    ipcMock.searchSemantic.mockImplementation(async (q: string) => answer(q, semantic));
    runSearch('flight');
    await settle();
    navigation.update((n) => ({ ...n, focus: 3 }));
    await settle(PAUSE_MS + 10);
    expect(ipcMock.search.mock.calls.some((c) => c[1] === 200)).toBe(called);
    expect(ids()).toEqual(rows);
    expect([...shown().marks]).toEqual(marked.map((id) => [id, 'By meaning']));
    expect(shown().highlights?.get(rows[0])).toBe(`<mark>s${rows[0]}</mark>`);
    expect(navigation.get().focus).toBe(3); // the later passes leave the focus where it is
    expect(notices).toEqual([]);
  });

  it.each([
    ['before the next frame', false],
    ['after the next frame', true],
  ])('shows an answer that comes %s in the frame after the one that draws the typed key, as it begins', async (_, late) => {
    const frames: FrameRequestCallback[] = [];
    const frame = async () => {
      for (const cb of frames.splice(0)) cb(0);
      await settle();
    };
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    let release!: (r: SearchResults) => void;
    ipcMock.search.mockImplementation(() => new Promise((r) => { release = r; }));
    runSearch('x');
    if (!late) release(answer('x', [9]));
    await settle();
    await frame(); // the frame that draws the typed key
    expect(ids()).toEqual([]);
    if (late) {
      release(answer('x', [9]));
      await settle();
      expect(ids()).toEqual([]); // not in a task between frames
    }
    await frame();
    expect(ids()).toEqual([9]);
    vi.unstubAllGlobals();
  });

  it('a blank query empties the list and calls nothing', async () => {
    ipcMock.search.mockImplementation(async (q: string) => answer(q, [1]));
    runSearch('x');
    await settle();
    runSearch('   ');
    await settle(PAUSE_MS + 10);
    expect(ids()).toEqual([]);
    expect(calls(ipcMock.search)).toEqual([['x', 50]]);
    expect(ipcMock.searchSemantic).not.toHaveBeenCalled();
  });

  it('drops answers to a query no longer shown, and reports a failure of the shown one only', async () => {
    let release!: (r: SearchResults) => void;
    ipcMock.search.mockImplementationOnce(() => new Promise((r) => { release = r; }));
    ipcMock.search.mockImplementationOnce(async (q: string) => answer(q, [7]));
    runSearch('ab');
    runSearch('abc');
    await settle();
    release(answer('ab', [1, 2, 3]));
    await settle();
    expect(ids()).toEqual([7]);
    ipcMock.search.mockRejectedValueOnce('database error: busy');
    runSearch('abcd');
    await settle();
    expect(notices).toEqual(['error Search failed: database error: busy. Change the query or press Esc.']);
  });

  it('shows the corrected query with the hits, and follows a change of scope', async () => {
    ipcMock.search.mockImplementation(async (q: string) => answer(q, [4], { correctedQuery: 'invoice' }));
    runSearch('invocie');
    await settle();
    expect(shown().corrected).toBe('invoice');
    accounts.update((a) => ({ ...a, accounts: [1, 2].map((id) => ({ id }) as Account) }));
    setScope(2);
    await settle();
    expect(ipcMock.search.mock.calls.at(-1)).toEqual(['invocie', 50, 2]);
  });
});

describe('searchGmail', () => {
  it('appends what is new marked "On Gmail", counts every hit it found, and runs one at a time', async () => {
    ipcMock.search.mockImplementation(async (q: string) => answer(q, range(1, 5)));
    runSearch(' invoice ');
    await settle();
    ipcMock.searchServer.mockImplementation(async (q: string) => answer(q, [1, 2, 3, 4, 5, 8, 9], { fromServer: true }));
    searchGmail();
    searchGmail();
    await settle();
    expect(calls(ipcMock.searchServer)).toEqual([['invoice', 50]]);
    expect(ids()).toEqual([1, 2, 3, 4, 5, 8, 9]);
    expect([...shown().marks]).toEqual([[8, 'On Gmail'], [9, 'On Gmail']]);
    expect(notices).toEqual(['toast Searching Gmail.', 'toast Gmail found 7.']);
  });

  it.each([
    ['an error is reported with its key', 'provider error: 500', ['toast Searching Gmail.', 'error Gmail search failed: provider error: 500. Press Ctrl+Shift+G to try again.']],
    ['a core without the command fails quietly', 'command search_server not found', ['toast Searching Gmail.']],
  ])('%s', async (_, error, said) => {
    ipcMock.search.mockImplementation(async (q: string) => answer(q, []));
    runSearch('x');
    await settle();
    ipcMock.searchServer.mockRejectedValue(error);
    searchGmail();
    await settle();
    expect(notices).toEqual(said);
  });

  it('a titled search ignores it, and the search command then starts an empty one', async () => {
    ipcMock.moreLikeThis.mockResolvedValue(answer('More like: s1', [2, 3]));
    showSimilar(10);
    await settle();
    expect(shown()).toMatchObject({ title: 'More like: s1', query: 'More like: s1' });
    searchGmail();
    mergeHits(answer('other', [9]));
    expect(ipcMock.searchServer).not.toHaveBeenCalled();
    expect(ids()).toEqual([2, 3]);
    openSearch();
    expect(shown().query).toBe('');
    expect(shown().title).toBeUndefined();
    expect(ids()).toEqual([]);
  });
});

describe('showSimilar', () => {
  it('titles an answer without a query by the message subject', async () => {
    ipcMock.moreLikeThis.mockResolvedValue(answer('', [2]));
    showSimilar(10, 'Lisbon offsite');
    await settle();
    expect(shown()).toMatchObject({ title: 'More like: Lisbon offsite', query: 'More like: Lisbon offsite' });
  });
  it.each([
    ['reports a failure with its key', 'not found: message 7', ['error More like this failed: not found: message 7. Press Shift+M to try again.']],
    ['fails quietly where the core lacks the command', 'command more_like_this not found', []],
  ])('%s', async (_, error, said) => {
    ipcMock.moreLikeThis.mockRejectedValue(error);
    showSimilar(70);
    await settle();
    expect(notices).toEqual(said);
    expect(shown().title).toBeUndefined(); // the search shown stays
  });
});

describe('missingCommand', () => {
  it.each([
    ['command search_server not found', true], // the shell, for a command it does not register
    ['not implemented yet: more_like_this', true], // a core or the demo, for one it does not answer
    ['not found: message 7', false],
    ['provider error: command x not found', false],
    ['', false],
  ])('%s -> %s', (text, missing) => {
    expect(missingCommand(text)).toBe(missing);
  });
});
