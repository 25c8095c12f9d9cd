// What the window shows and where the user is in it: the view and the account scope (or a search
// in their place), the focused row, whether its thread is open, the selection, and where the
// keyboard focus is asked to go.
import { useEffect, useReducer } from 'react';
import type { ThreadRow, View } from '../ipc/types';
import { EMPTY_MODEL, modelFor } from '../mail/loaded';
import { viewTitle } from '../format/view';
import type { ThreadListModel } from '../mail/model';
import { accounts } from './accounts';
import { createStore, useStore } from '../store';

/** A search shown instead of the view. */
export interface SearchState {
  /** The text as typed. */
  query: string;
  /** The hits' threads, in order. */
  model: ThreadListModel;
  /** Thread id to the mark shown on its row ("On Gmail", "By meaning"). */
  marks: ReadonlyMap<number, string>;
  /** Set for a search the page made (more like this): it is read-only. */
  title?: string;
  /** Thread id to the hit's fragment, HTML in which only mark elements are markup. */
  highlights?: ReadonlyMap<number, string>;
  /** The query as the core corrected its misspelt words, when it did. */
  corrected?: string | null;
}

export interface Navigation {
  view: View;
  /** The account whose mail alone is shown; null for all accounts. */
  scope: number | null;
  search: SearchState | null;
  /** Index of the focused row in the current model. */
  focus: number;
  /** The focused thread is open in the reading pane. */
  opened: boolean;
  selection: ReadonlySet<number>;
}

export const navigation = createStore<Navigation>({
  view: { kind: 'split', id: 'people' }, scope: null, search: null, focus: 0, opened: false, selection: new Set(),
});

const change = (fields: Partial<Navigation>) => navigation.update((n) => ({ ...n, ...fields }));

/** The list shown now: the search's while a search is shown, else the view's once the page is ready. */
export function currentModel(): ThreadListModel {
  const { search, view, scope } = navigation.get();
  if (search) return search.model;
  return accounts.get().appState === 'ready' ? modelFor(view, scope) : EMPTY_MODEL;
}

/** The current model, in a component that renders again when another model becomes current. */
function useModelShown(): ThreadListModel {
  // The search's model, not the search: a keystroke changes its query, not the list shown.
  useStore(navigation, (n) => n.search?.model);
  useStore(navigation, (n) => n.view);
  useStore(navigation, (n) => n.scope);
  useStore(accounts, (a) => a.appState);
  return currentModel();
}

/**
 * The current model, in a component that renders again when it changes or notifies. Its
 * notifications render like a state change, batched: pages that arrive one after another in the
 * same task render once, not once each.
 */
export function useCurrentModel(): ThreadListModel {
  const model = useModelShown();
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => model.subscribe(tick), [model]);
  return model;
}

/** The title of what the window shows. */
export function useViewTitle(): string {
  const view = useStore(navigation, (n) => n.view);
  const searching = useStore(navigation, (n) => n.search !== null);
  const splits = useStore(accounts, (a) => a.splits);
  const labels = useStore(accounts, (a) => a.labels);
  return viewTitle(view, searching, splits, labels);
}

export function focusedThread(): ThreadRow | null {
  return currentModel().rows[navigation.get().focus] ?? null;
}

/** The threads an action applies to: the selection, else the focused thread, else none. */
export function targets(): number[] {
  const { selection } = navigation.get();
  if (selection.size > 0) return [...selection];
  const row = focusedThread();
  return row ? [row.id] : [];
}

// ---- keyboard focus ----

/**
 * The element asked to take the keyboard focus. It is often shown only by the render that the same
 * change starts, so the window gives it the focus after that render; `focusAsks` counts the requests.
 */
let wanted: 'list' | 'pane' | null = null;
export const focusAsks = createStore(0);

const ask = (want: 'list' | 'pane' | null) => {
  wanted = want;
  focusAsks.update((n) => n + 1);
};
/** Gives the thread list the keyboard focus, once the render under way has shown it. */
export const focusList = () => ask('list');
/** Gives the reading pane the keyboard focus, once the render under way has shown it. */
export const focusPane = () => ask('pane');
/** Asks the window to check that the focus is somewhere useful. */
export const checkFocus = () => ask(wanted);

/** The pending request, if any. */
export const pendingFocusRequest = () => wanted;
export function clearFocusRequest(): void {
  wanted = null;
}

// ---- focus and selection ----

// The thread last focused in each model, the range anchor, and the model whose every row is selected.
const focusedIdByModel = new WeakMap<ThreadListModel, number>();
let anchor: { model: ThreadListModel; index: number; base: ReadonlySet<number> } | null = null;
let allSelectedModel: ThreadListModel | null = null;

// The model the focus was last placed in: a focus set before the next model is placed is not
// remembered for it, so that a model shown again comes back to its own thread.
let placed: ThreadListModel | null = null;

function remember(model: ThreadListModel, index: number) {
  const row = model.rows[index];
  if (row) focusedIdByModel.set(model, row.id);
}

/** Makes `id` the thread the focus returns to when `model` next changes or is shown again. */
export function rememberFocus(model: ThreadListModel, id: number): void {
  focusedIdByModel.set(model, id);
}

export function setFocus(index: number): void {
  const model = currentModel();
  if (model === placed) remember(model, index);
  change({ focus: index });
}

export function setOpened(opened: boolean): void {
  change({ opened });
}

export function setSearch(search: SearchState | null): void {
  change({ search });
}

export function setSelection(ids: ReadonlySet<number>): void {
  anchor = null;
  allSelectedModel = null;
  change({ selection: ids });
}

export function toggleSelect(id: number): void {
  const next = new Set(navigation.get().selection);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  setSelection(next);
}

/** Selects the loaded rows from the anchor to `index` on top of what was selected when the anchor was taken. */
export function rangeSelect(index: number): void {
  const model = currentModel();
  const { focus, selection } = navigation.get();
  if (!anchor || anchor.model !== model) anchor = { model, index: Math.max(focus, 0), base: new Set(selection) };
  const { index: from, base } = anchor;
  const next = new Set(base);
  for (let i = Math.min(from, index); i <= Math.max(from, index); i++) {
    const row = model.rows[i];
    if (row) next.add(row.id);
  }
  allSelectedModel = null;
  change({ selection: next });
}

/** Selects every row of the current model, rows loaded later included, until the selection is set otherwise. */
export function selectAll(): void {
  const model = currentModel();
  anchor = null;
  allSelectedModel = model;
  change({ selection: new Set(model.rows.map((r) => r.id)) });
}

/**
 * Places the focus after the current model changed or notified: on the thread last focused in it
 * when it still holds it, else within its rows. Select-all takes in rows loaded since.
 */
export function followModel(model: ThreadListModel): void {
  const id = focusedIdByModel.get(model);
  const at = id === undefined ? -1 : model.indexOf(id);
  const { focus } = navigation.get();
  const next = at >= 0 ? at : Math.max(Math.min(focus, model.count() - 1), 0);
  placed = model;
  remember(model, next);
  const all = allSelectedModel === model;
  if (next !== focus || all) change(all ? { focus: next, selection: new Set(model.rows.map((r) => r.id)) } : { focus: next });
}

/** Keeps the focus placed as the current model changes and notifies. */
export function useFocusFollowsModel(): void {
  const model = useModelShown();
  useEffect(() => {
    followModel(model);
    return model.subscribe(() => followModel(model));
  }, [model]);
}

// ---- views and scope ----

export function goToView(view: View): void {
  change({ search: null, view, focus: 0, opened: false });
  setSelection(new Set());
  focusList();
}

export function setScope(scope: number | null): void {
  change({ scope, focus: 0, opened: false });
  setSelection(new Set());
  fallBackScope();
  focusList();
}

/** The scope falls back to every account when its account is not listed. */
function fallBackScope() {
  const { scope } = navigation.get();
  if (scope !== null && !accounts.get().accounts.some((a) => a.id === scope)) change({ scope: null });
}
accounts.subscribe(fallBackScope);
