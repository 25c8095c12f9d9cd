// Where the pieces of the window plug into the root. Each export names the implementation the root
// uses; replace an import line to plug in the full component or model. The contracts are the
// interfaces below and in ./rootApi.ts.
import type { ComponentType } from 'react';
import type { Cursor, MessageBody, Page, ThreadCount, ThreadDetail, ThreadRow, View, AttachmentMeta } from '../ipc/types';
import type { Overlay, RootApi } from './rootApi';
import * as placeholders from './placeholders/index';
import * as keys from '../keys/commands';
import { ThreadListModel, listCacheKey } from '../list/model';
import { ThreadList } from '../list/ThreadList';
import { ThreadDetailCache } from '../reading/cache';
import { ReadingPane } from '../reading/ReadingPane';
import { Overlays, hasOverlay } from '../sheets/Overlays';

export interface ListModel {
  readonly view: View | null;
  readonly rows: ThreadRow[];
  count(): number;
  indexOf(threadId: number): number;
  subscribe(listener: () => void): () => void;
  start(): void;
  refresh(): void;
  /** Loading and action hooks of the full model (the placeholder may leave them out). */
  readonly done?: boolean;
  readonly error?: string | null;
  ensure?(n: number): void;
  patch?(threadIds: Iterable<number>, fields: Partial<ThreadRow>): void;
}

export type PageFetch = (view: View, cursor: Cursor | null, limit: number) => Promise<Page>;
export type CountFetch = (view: View) => Promise<ThreadCount>;

export interface DetailEntry {
  promise: Promise<ThreadDetail>;
  value?: ThreadDetail;
  error?: string;
}

export interface DetailCache {
  peek(threadId: number): DetailEntry | undefined;
  load(threadId: number): Promise<ThreadDetail>;
  invalidate(threadIds?: number[] | null): void;
}

export interface ThreadListProps {
  model: ListModel;
  focus: number;
  selection: Set<number>;
  marks: Map<number, string>;
  hints: Map<number, string>;
  compact: boolean;
  grouped: boolean;
  label: string;
  bodySince: number;
  onFocusRow(index: number): void;
  onSelectRow(index: number, extend: boolean): void;
  onOpenRow(index: number): void;
}

export interface ReadingPaneProps {
  detail: ThreadDetail | null;
  body: MessageBody | null;
  why: string | null;
  error: string | null;
  paneRef: { current: HTMLElement | null };
  reading: { font: string; size: number };
  onShowMessage(messageId: number): void;
  onOpenAttachment(messageId: number, attachment: AttachmentMeta): void;
}

export interface RailCommand {
  id: string;
  title: string;
  icon: string;
}

export interface Slots {
  createListModel(view: View, fetchPage: PageFetch, fetchCount: CountFetch): ListModel;
  fixedListModel(rows: ThreadRow[]): ListModel;
  listCacheKey(view: View, scope: number | null): string;
  createDetailCache(fetch: (id: number) => Promise<ThreadDetail>, onSettle: () => void): DetailCache;
  ThreadList: ComponentType<ThreadListProps>;
  ReadingPane: ComponentType<ReadingPaneProps>;
  /** Everything that renders above the window grid: palette, pickers, prompts, sheets. */
  Overlays: ComponentType<{ root: RootApi }>;
  /** The key-hint footer, rendered when the hints setting is on. */
  Footer: ComponentType<{ root: RootApi }>;
  /** Runs once per render of the ready page: key dispatch, command handlers. */
  useCommands(root: RootApi): void;
  /** Runs a command by id, as a click on the rail or a button does. */
  runCommand(root: RootApi, id: string, startTime: number): void;
  /** Whether running the command would do anything yet. */
  commandWorks(root: RootApi, id: string): boolean;
  /** Whether an overlay of that kind is built (the root opens no other). */
  hasOverlay(kind: Overlay['kind']): boolean;
  /** The display form of a command's first key, or null. */
  keyHint(commandId: string): string | null;
  /** The rail's three groups of commands. */
  railGroups(): RailCommand[][];
  /** The first key of a command of the form Mod+Shift+digit, in display form, or null. */
  capKey(commandId: string): string | null;
  /** Cleans and applies the stored keymap; answers the overrides in force; throws when keys clash. */
  applyStoredKeymap(value: unknown): Record<string, string[]>;
}

export const slots: Slots = {
  ...placeholders,
  createListModel: (view, fetchPage, fetchCount) => new ThreadListModel(view, fetchPage, fetchCount),
  fixedListModel: rows => ThreadListModel.fixed(rows),
  listCacheKey,
  createDetailCache: (fetch, onSettle) => new ThreadDetailCache(fetch, onSettle),
  ThreadList,
  ReadingPane,
  Overlays,
  useCommands: keys.useCommands,
  runCommand: keys.runCommand,
  commandWorks: keys.commandWorks,
  hasOverlay,
  keyHint: keys.keyHint,
  railGroups: keys.railGroups,
  capKey: keys.capKey,
  applyStoredKeymap: keys.applyStoredKeymap,
};
