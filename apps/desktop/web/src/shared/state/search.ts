// The search shown in place of the view. Each query runs in passes: a small keyword pass at every
// keystroke, and once typing pauses a larger keyword pass (when the first filled its page) and a
// pass by meaning whose new threads are appended and marked; a search on Gmail runs on request.
// Answers for a query that is no longer shown are dropped; one small pass is asked at a time, and the
// keystrokes typed while it runs make one pass for the last query. An answer is shown as a frame after
// the one that shows the typed key begins, never in that one. Also "more like this", which shows a
// titled read-only search, and the saved searches.
//
//   openSearch();               // an empty search replaces the view; the query field takes the focus
//   runSearch('invoice');       // what the query field does at each change
//   searchGmail();              // appends what Gmail finds, marked "On Gmail"
import { keyText } from '../commands/registry';
import { errorText } from '../format/errors';
import { ipc } from '../ipc/client';
import type { SavedSearch, SearchResults, ThreadRow, View } from '../ipc/types';
import { ThreadListModel } from '../mail/model';
import { createStore } from '../store';
import { type SearchState, focusList, navigation, rememberFocus, setFocus } from './navigation';
import { showError, showToast } from './notices';

export const FIRST_LIMIT = 50;
export const SECOND_LIMIT = 200;
export const SEMANTIC_LIMIT = 50;
export const GMAIL_LIMIT = 50;
export const SIMILAR_LIMIT = 50;
/** The later passes wait for this pause in typing. */
export const PAUSE_MS = 300;

export const ON_GMAIL = 'On Gmail';
export const BY_MEANING = 'By meaning';

/**
 * Whether a failure says that the core has no such command. The passes that a core may not offer
 * (by meaning, on Gmail, more like this, a split from the query) then fail quietly.
 */
export function missingCommand(e: unknown): boolean {
  const text = errorText(e);
  return /^command \S+ not found$/.test(text) || text.startsWith('not implemented yet');
}

/** Counts the requests that the query field take the keyboard focus. */
export const queryFocusAsks = createStore(0);

let laterPasses: ReturnType<typeof setTimeout> | null = null;
let gmailRunning = false;

function cancelLaterPasses(): void {
  if (laterPasses !== null) clearTimeout(laterPasses);
  laterPasses = null;
}

const shownQuery = () => navigation.get().search?.query ?? null;

function updateSearch(fields: Partial<SearchState>): void {
  navigation.update((n) => (n.search ? { ...n, search: { ...n.search, ...fields } } : n));
}

const emptyResults = (): Partial<SearchState> =>
  ({ model: ThreadListModel.fixed([]), marks: new Map(), highlights: new Map(), corrected: null });

/**
 * The list of a keyword pass's hits. A pass that filled its page may have missed matches: its
 * list goes on, past the ranked hits, with the search view's further matches as the user scrolls,
 * and counts them all. A core that cannot list the view just ends the list at the hits.
 */
function hitsModel(rows: ThreadRow[], query: string, scope: number | null, full: boolean): ThreadListModel {
  if (!full) return ThreadListModel.fixed(rows);
  const view: View = { kind: 'search', query };
  const model: ThreadListModel = new ThreadListModel(view, async (v, cursor, limit) => {
    try {
      const page = await ipc.listThreads(v, cursor, limit, scope);
      const shown = new Set(model.rows.map((r) => r.id));
      return { items: page.items.filter((r) => !shown.has(r.id)), nextCursor: page.nextCursor };
    } catch {
      return { items: [], nextCursor: null };
    }
  }, (v) => ipc.threadCount(v, scope));
  model.rows = [...rows];
  model.fetchCount(view).then((c) => {
    model.total = c.total;
    model.notify();
  }, () => {});
  return model;
}

/** Shows a keyword pass's answer when its query is still the one shown. */
function showKeywordHits(query: string, scope: number | null, r: SearchResults, limit: number, moveFocus: boolean): void {
  if (shownQuery() !== query) return;
  const rows = r.hits.map((h) => h.thread);
  const focused = navigation.get().search?.model.rows[navigation.get().focus];
  // Past the hits, the list goes on with the query as the core corrected it.
  const model = hitsModel(rows, r.correctedQuery ?? query, scope, r.hits.length >= limit);
  if (!moveFocus && focused) rememberFocus(model, focused.id);
  updateSearch({
    model,
    marks: new Map(r.fromServer ? rows.map((row) => [row.id, ON_GMAIL]) : []),
    highlights: new Map(r.hits.map((h) => [h.thread.id, h.highlight])),
    corrected: r.correctedQuery ?? null,
  });
  if (moveFocus) setFocus(0);
}

/** A small pass waiting for its turn: its answer is null when a later keystroke took its place. */
interface FirstPass {
  query: string;
  scope: number | null;
  answer: Promise<SearchResults | null>;
  settle(call: Promise<SearchResults> | null): void;
}

let asking = false;
let waiting: FirstPass | null = null;

function firstPass(query: string, scope: number | null): FirstPass {
  let settle!: (call: Promise<SearchResults> | null) => void;
  const answer = new Promise<SearchResults | null>((resolve, reject) => {
    settle = (call) => (call ? call.then(resolve, reject) : resolve(null));
  });
  return { query, scope, answer, settle };
}

/** Asks the waiting pass, unless one is being answered; the next goes when it is. */
function askNext(): void {
  if (asking || !waiting) return;
  const pass = waiting;
  waiting = null;
  asking = true;
  const call = ipc.search(pass.query, FIRST_LIMIT, pass.scope);
  pass.settle(call);
  void call.catch(() => {}).finally(() => {
    asking = false;
    askNext();
  });
}

/** Resolves as the next frame begins, before it is drawn (at once where there are no frames). */
function nextFrame(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function') return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** Runs a query in its passes; every change of the query field calls it. */
export function runSearch(query: string, scope: number | null = navigation.get().scope): void {
  if (navigation.get().search) updateSearch({ query });
  cancelLaterPasses();
  waiting?.settle(null);
  waiting = null;
  if (query.trim() === '') {
    updateSearch(emptyResults());
    return;
  }
  const pass = firstPass(query, scope);
  waiting = pass;
  askNext();
  const first = pass.answer;
  const keyFrame = nextFrame();
  first.then(async (r) => {
    // Shown as a frame after the key's begins: rendered in a task between frames, the rows would hold
    // back the frame after the key's, and with it the next key typed.
    await keyFrame;
    await nextFrame();
    if (r) showKeywordHits(query, scope, r, FIRST_LIMIT, true);
  }, (e) => {
    if (shownQuery() === query) showError(`Search failed: ${errorText(e)}. Change the query or press Esc.`);
  });
  laterPasses = setTimeout(async () => {
    laterPasses = null;
    const r1 = await first.catch(() => null);
    if (r1 && r1.hits.length >= FIRST_LIMIT) {
      await ipc.search(query, SECOND_LIMIT, scope).then((r) => showKeywordHits(query, scope, r, SECOND_LIMIT, false), () => {});
    }
    await ipc.searchSemantic(query, SEMANTIC_LIMIT, scope).then(mergeHits, () => {});
  }, PAUSE_MS);
}

/** Appends the threads of an answer that the list does not hold yet, marked; for the query shown only. */
export function mergeHits(results: SearchResults): void {
  const s = navigation.get().search;
  if (!s || s.query !== results.query) return;
  const have = new Set(s.model.rows.map((r) => r.id));
  const fresh = results.hits.filter((h) => !have.has(h.thread.id) && have.add(h.thread.id));
  if (fresh.length === 0) return;
  const mark = results.fromServer ? ON_GMAIL : BY_MEANING;
  const marks = new Map(s.marks);
  const highlights = new Map(s.highlights);
  for (const h of fresh) {
    marks.set(h.thread.id, mark);
    highlights.set(h.thread.id, h.highlight);
  }
  updateSearch({ marks, highlights });
  const { model } = s;
  model.rows = [...model.rows, ...fresh.map((h) => h.thread)];
  if (!model.done) model.total += fresh.length;
  model.notify();
}

/** The `search` command: the query field of an untitled search takes the focus; otherwise an empty search opens. */
export function openSearch(): void {
  const s = navigation.get().search;
  if (!s || s.title !== undefined) {
    cancelLaterPasses();
    navigation.update((n) => ({ ...n, search: { query: '', ...emptyResults() } as SearchState, focus: 0, opened: false }));
  }
  queryFocusAsks.update((n) => n + 1);
}

/** The `search-gmail` command: the shown query on Gmail, one search at a time. */
export function searchGmail(): void {
  const s = navigation.get().search;
  const query = s?.query.trim() ?? '';
  if (!s || query === '' || s.title !== undefined || gmailRunning) return;
  gmailRunning = true;
  showToast({ text: 'Searching Gmail.' });
  const shown = s.query;
  ipc.searchServer(query, GMAIL_LIMIT).then((r) => {
    mergeHits({ ...r, query: shown });
    showToast({ text: r.hits.length > 0 ? `Gmail found ${r.hits.length}.` : 'Gmail found nothing more.' });
  }, (e) => {
    if (!missingCommand(e)) showError(`Gmail search failed: ${errorText(e)}. Press ${keyText('search-gmail')} to try again.`);
  }).finally(() => {
    gmailRunning = false;
  });
}

/** "More like this": the threads like a message, as a titled read-only search. A core that
 * leaves the answer's query empty gets the title from the message's subject. */
export function showSimilar(messageId: number, subject = ''): void {
  ipc.moreLikeThis(messageId, SIMILAR_LIMIT).then((r) => {
    cancelLaterPasses();
    const rows = r.hits.map((h) => h.thread);
    const title = r.query !== '' ? r.query : `More like: ${subject}`;
    const search: SearchState = {
      query: title, title, model: ThreadListModel.fixed(rows), marks: new Map(),
      highlights: new Map(r.hits.map((h) => [h.thread.id, h.highlight])), corrected: null,
    };
    navigation.update((n) => ({ ...n, search, focus: 0, opened: false }));
    focusList();
  }, (e) => {
    if (!missingCommand(e)) showError(`More like this failed: ${errorText(e)}. Press ${keyText('more-like-this')} to try again.`);
  });
}

// An untitled search follows the account scope.
let lastScope = navigation.get().scope;
navigation.subscribe(() => {
  const { scope, search } = navigation.get();
  if (scope === lastScope) return;
  lastScope = scope;
  if (search && search.title === undefined) runSearch(search.query, scope);
});

// ---- saved searches ----

/** The saved searches, by name. */
export const savedSearches = createStore<SavedSearch[]>([]);

/** Reads the saved searches; a core that keeps none leaves the list empty. */
export function loadSavedSearches(): Promise<void> {
  return ipc.listSavedSearches().then(savedSearches.set, () => {});
}

/** Saves a query under a name (the core gives the id). */
export function saveSearch(name: string, query: string): void {
  ipc.saveSavedSearch({ id: 0, name, query }).then(async () => {
    await loadSavedSearches();
    showToast({ text: 'Saved.' });
  }, (e) => showError(`The search was not saved: ${errorText(e)}. Press ${keyText('palette')} to try again.`));
}

/** Shows a saved search as if its query had been typed. */
export function openSavedSearch(saved: SavedSearch): void {
  openSearch();
  runSearch(saved.query);
}

export function deleteSavedSearch(saved: SavedSearch): void {
  ipc.deleteSavedSearch(saved.id).then(async () => {
    await loadSavedSearches();
    showToast({ text: 'Deleted.' });
  }, (e) => showError(`The saved search was not deleted: ${errorText(e)}. Press ${keyText('palette')} to try again.`));
}
