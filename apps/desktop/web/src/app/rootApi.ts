// What the root offers the pieces plugged into it (command handlers, overlays, list, reading pane).
import type { Account, Label, MessageBody, Split, SyncStatus, ThreadDetail, ThreadRow, View } from '../ipc/types';
import type { ActivityLog } from './activity';
import type { SettingsValues } from './settings';
import type { DetailCache, ListModel } from './slots';

export type AppState = 'loading' | 'first' | 'ready';

export interface Toast {
  text: string;
  error?: boolean;
  hint?: string | null;
}

export interface Overlay {
  kind: 'palette' | 'pick' | 'prompt' | 'help' | 'settings' | 'latency' | 'log' | 'progress';
  serial: number;
  [key: string]: unknown;
}

export interface RootApi {
  appState: AppState;
  accounts: Account[];
  splits: Split[];
  labels: Label[];
  view: View;
  scope: number | null;
  defaultAccount: number | null;
  search: unknown;
  setSearch(search: unknown): void;
  splitCounts: Map<string, number>;
  focus: number;
  setFocus(index: number): void;
  opened: boolean;
  setOpened(opened: boolean): void;
  selection: Set<number>;
  setSelection(ids: Set<number>): void;
  toggleSelect(threadId: number): void;
  rangeSelect(index: number): void;
  selectAll(): void;
  overlay: Overlay | null;
  openOverlay(kind: Overlay['kind'], fields?: Record<string, unknown>): void;
  closeOverlay(): void;
  composerInit: unknown;
  setComposerInit(init: unknown): void;
  /** Draft id to the composer start state of each send started here whose outcome has not arrived. */
  pendingSends: Map<number, unknown>;
  settings: SettingsValues;
  /** Merges and saves; `quiet` saves without telling of a failure. */
  changeSettings(change: Partial<SettingsValues>, options?: { quiet?: boolean }): void;
  keymapOverrides: Record<string, string[]>;
  setKeymapOverrides(overrides: Record<string, string[]>): void;
  syncStatus: SyncStatus | null;
  modelReady: boolean;
  uncertainDrafts: unknown[];
  /** The list shown now (the search's while a search is shown). */
  currentModel: ListModel;
  modelFor(view: View, scope: number | null): ListModel;
  focusedThread: ThreadRow | null;
  detailCache: DetailCache;
  detailShown: ThreadDetail | null;
  bodyShown: MessageBody | null;
  setBodyOverride(body: MessageBody | null): void;
  activity: ActivityLog;
  tutorialStep: number | null;
  startTutorial(): void;
  endTutorial(): void;
  /** Called by the one command runner after every command it runs. */
  noteCommandRun(commandId: string): void;
  goToView(view: View): void;
  setScope(accountId: number | null): void;
  reloadAccounts(): Promise<Account[]>;
  refreshSyncStatus(): void;
  saveDefaultAccount(accountId: number): void;
  startSignIn(): void;
  confirmRemoveAccount(account: Account): void;
  showToast(toast: Toast, ms?: number): void;
  showError(text: string): void;
  logActivity(text: string, error?: boolean): void;
  /** Gives the thread list the keyboard focus, once the render under way has shown it. */
  focusList(): void;
  /** Gives the reading pane the keyboard focus, once the render under way has shown it. */
  focusPane(): void;
}
