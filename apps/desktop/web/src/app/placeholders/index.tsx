// Minimal stand-ins for the thread list, reading pane and keyboard system, so the page works on
// its own. Each one keeps only what the root and the browser tests need.
import { useEffect, useState } from 'react';
import type { ThreadDetail, ThreadRow, View } from '../../ipc/types';
import type { RootApi } from '../rootApi';
import type {
  CountFetch, DetailCache, DetailEntry, ListModel, PageFetch, RailCommand, ReadingPaneProps, ThreadListProps,
} from '../slots';

class FirstPageModel implements ListModel {
  rows: ThreadRow[] = [];
  total = 0;
  private listeners = new Set<() => void>();
  private gen = 0;
  constructor(readonly view: View | null, private fetchPage: PageFetch | null, private fetchCount: CountFetch | null) {}
  count() {
    return Math.max(this.total, this.rows.length);
  }
  indexOf(id: number) {
    return this.rows.findIndex((r) => r.id === id);
  }
  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => {
      this.listeners.delete(l);
    };
  }
  private notify() {
    for (const l of [...this.listeners]) l();
  }
  start() {
    this.refresh();
  }
  refresh() {
    if (!this.view || !this.fetchPage || !this.fetchCount) return;
    const gen = ++this.gen;
    this.fetchCount(this.view).then((c) => {
      if (gen === this.gen) {
        this.total = c.total;
        this.notify();
      }
    }, () => {});
    this.fetchPage(this.view, null, 60).then((p) => {
      if (gen === this.gen) {
        this.rows = p.items;
        this.notify();
      }
    }, () => {});
  }
}

export function createListModel(view: View, fetchPage: PageFetch, fetchCount: CountFetch): ListModel {
  return new FirstPageModel(view, fetchPage, fetchCount);
}

export function fixedListModel(rows: ThreadRow[]): ListModel {
  const m = new FirstPageModel(null, null, null);
  m.rows = rows;
  return m;
}

export function listCacheKey(view: View, scope: number | null): string {
  return `${JSON.stringify(view)}@${scope ?? 'all'}`;
}

export function createDetailCache(fetch: (id: number) => Promise<ThreadDetail>, onSettle: () => void): DetailCache {
  const map = new Map<number, DetailEntry>();
  return {
    peek: (id) => map.get(id),
    load(id) {
      const have = map.get(id);
      if (have && have.error === undefined) return have.promise;
      const entry: DetailEntry = { promise: fetch(id) };
      entry.promise.then(
        (v) => { entry.value = v; onSettle(); },
        (e) => { entry.error = String(e); onSettle(); },
      );
      map.set(id, entry);
      while (map.size > 24) map.delete(map.keys().next().value!);
      return entry.promise;
    },
    invalidate(ids) {
      if (!ids || ids.length === 0) map.clear();
      else ids.forEach((id) => map.delete(id));
    },
  };
}

export function ThreadList({ model, focus, label, onOpenRow }: ThreadListProps) {
  const [, tick] = useState(0);
  useEffect(() => model.subscribe(() => tick((n) => n + 1)), [model]);
  return (
    <div className="list" role="listbox" aria-label={label} tabIndex={0}>
      <div className="list-win">
        {model.rows.map((r, i) => (
          <div
            key={r.id}
            className={`row${r.unread ? ' unread' : ''}${i === focus ? ' on' : ''}`}
            role="option"
            aria-selected={i === focus}
            onClick={() => onOpenRow(i)}
          >
            <span className="sender">{r.senderName}</span>
            <span className="line"><span className="subj">{r.subject}</span><span className="pre">{r.snippet}</span></span>
            <span className="meta" />
            <span className="time">{new Date(r.lastDate).toLocaleDateString('en-US', { month: 'short', day: 'numeric' })}</span>
          </div>
        ))}
      </div>
      {model.view && model.rows.length === 0 && model.count() === 0 ? <p className="empty">Nothing here.</p> : null}
    </div>
  );
}

export function ReadingPane({ detail, error }: ReadingPaneProps) {
  if (error) return <p className="blank">{error}</p>;
  if (!detail) return <p className="blank">Nothing selected.</p>;
  return (
    <article className="read">
      <div className="head"><h3>{detail.thread.subject}</h3></div>
    </article>
  );
}

export function Overlays(_: { root: RootApi }) {
  return null;
}

export function Footer(_: { root: RootApi }) {
  return null;
}

export function useCommands(_root: RootApi) {}

export function runCommand(root: RootApi, id: string, _start: number) {
  root.noteCommandRun(id);
}

export function commandWorks(_root: RootApi, _id: string): boolean {
  return true;
}

export function hasOverlay(_kind: string): boolean {
  return false;
}

const DEFAULT_KEYS: Record<string, string> = {
  log: 'G A', sync: 'G Y', progress: 'G P', compose: 'C', 'go-inbox': 'G I', 'go-drafts': 'G D', 'go-sent': 'G T',
  'go-snoozed': 'G H', 'go-label': 'G L', search: '/', help: '?', settings: 'Ctrl+,',
};

export function keyHint(id: string): string | null {
  return DEFAULT_KEYS[id] ?? null;
}

export function railGroups(): RailCommand[][] {
  return [
    [
      { id: 'go-inbox', title: 'Go to inbox', icon: 'tray' },
      { id: 'go-drafts', title: 'Go to drafts', icon: 'pen' },
      { id: 'go-sent', title: 'Go to sent', icon: 'send' },
      { id: 'go-snoozed', title: 'Go to snoozed', icon: 'clock' },
    ],
    [
      { id: 'go-label', title: 'Go to label', icon: 'tag' },
      { id: 'search', title: 'Search', icon: 'search' },
    ],
    [
      { id: 'help', title: 'Keyboard shortcuts', icon: 'key' },
      { id: 'settings', title: 'Settings', icon: 'gear' },
    ],
  ];
}

const CAPS: Record<string, string> = {
  'go-inbox': 'Ctrl+Shift+1', 'go-drafts': 'Ctrl+Shift+2', 'go-sent': 'Ctrl+Shift+3', 'go-snoozed': 'Ctrl+Shift+4',
  'go-label': 'Ctrl+Shift+5', search: 'Ctrl+Shift+6', help: 'Ctrl+Shift+8', settings: 'Ctrl+Shift+9', progress: 'Ctrl+Shift+7',
};

export function capKey(id: string): string | null {
  return CAPS[id] ?? null;
}

export function applyStoredKeymap(_value: unknown): Record<string, string[]> {
  return {};
}
