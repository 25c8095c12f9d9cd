// The virtual thread list: fixed 40-px items, only those in sight and 8 beyond each edge.

import { type ReactElement, type RefObject, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ThreadRow } from '../../shared/ipc/types';
import { keyOf } from '../../shared/commands/registry';
import { type Group, ItemLayout, dateGroups, msToDayChange } from './groups';
import { keyedScroll } from './keyedScroll';
import { type RowCallbacks, ThreadListRow } from './ThreadListRow';

export const ROW_PX = 40;
const OVERSCAN = 8;

/** What the list reads of its model. */
export interface ListView {
  readonly rows: ThreadRow[];
  readonly done?: boolean;
  readonly error?: string | null;
  count(): number;
  subscribe(listener: () => void): () => void;
  ensure?(n: number): void;
}

export interface ThreadListProps extends RowCallbacks {
  model: ListView;
  focus: number;
  selection: ReadonlySet<number>;
  marks?: ReadonlyMap<number, string>;
  /** Thread id to a search hit's fragment, shown in place of the snippet. */
  highlights?: ReadonlyMap<number, string>;
  hints?: ReadonlyMap<number, string>;
  compact: boolean;
  grouped: boolean;
  label: string;
  listRef?: RefObject<HTMLDivElement | null>;
  bodySince: number;
}

/** Items to render for scroll offset s, viewport height h and n items. */
export function visibleWindow(s: number, h: number, n: number): [number, number] {
  const first = Math.floor(Math.max(s, 0) / ROW_PX);
  const start = Math.max(0, Math.min(first - OVERSCAN, n));
  const end = Math.max(start, Math.min(n, first + Math.ceil(h / ROW_PX) + 1 + OVERSCAN));
  return [start, end];
}

/**
 * Browsers lay out at most about 33.5 million px (2^25), less than a million rows of 40 px.
 * Past this height the scroll range is compressed: the element scrolls over `shown` px while
 * the list moves over its full height, `k` list px for each scrolled px.
 */
export const MAX_SCROLL_PX = 16_000_000;

export function scrollScale(items: number, h: number): { shown: number; k: number } {
  const full = items * ROW_PX + 8;
  const shown = Math.min(full, MAX_SCROLL_PX);
  return { shown, k: full > shown && shown > h ? (full - h) / (shown - h) : 1 };
}

/** Scroll offset that keeps item i in sight, its group header too when it opens a group. */
export function scrollForFocus(i: number, opensGroup: boolean, s: number, h: number): number {
  const top = i * ROW_PX;
  let next = s;
  if (top < s) next = top;
  else if (top + ROW_PX > s + h) next = top + ROW_PX - h;
  if (opensGroup && next > (i - 1) * ROW_PX) next = (i - 1) * ROW_PX;
  return next;
}

const EMPTY_MAP: ReadonlyMap<number, string> = new Map();

function ThreadListView(p: ThreadListProps) {
  const { model, focus } = p;
  const own = useRef<HTMLDivElement | null>(null);
  const [tick, setTick] = useState(0);
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(800);
  const [day, setDay] = useState(0);

  const setEl = useCallback((el: HTMLDivElement | null) => {
    own.current = el;
    if (p.listRef) p.listRef.current = el;
  }, [p.listRef]);

  useEffect(() => model.subscribe(() => setTick(t => t + 1)), [model]);

  // Rows are memoised: hand them callbacks that keep their identity across renders.
  const cbs = useRef<RowCallbacks>(p);
  cbs.current = p;
  const stable = useMemo<RowCallbacks>(() => ({
    onFocusRow: i => cbs.current.onFocusRow(i),
    onSelectRow: (i, extend) => cbs.current.onSelectRow(i, extend),
    onOpenRow: i => cbs.current.onOpenRow(i),
  }), []);

  useEffect(() => {
    const el = own.current;
    if (!el) return;
    const ro = new ResizeObserver(entries => {
      for (const e of entries) setHeight(e.contentRect.height);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => (own.current ? keyedScroll(own.current, window) : undefined), []);

  useEffect(() => {
    let t: ReturnType<typeof setTimeout>;
    const arm = () => { t = setTimeout(() => { setDay(d => d + 1); arm(); }, msToDayChange()); };
    arm();
    return () => clearTimeout(t);
  }, []);

  const count = model.count();
  const loaded = model.rows.length;
  const groups: Group[] = useMemo(
    () => (p.grouped ? dateGroups(model.rows, count) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [model, tick, p.grouped, day, count]);
  const layout = useMemo(() => new ItemLayout(groups.map(g => g.start)), [groups]);
  const items = layout.items(count);
  const { shown, k } = scrollScale(items, height);

  // The offset as last seen or set, so that keeping the focus in sight reads no layout.
  const scrollRef = useRef(0);
  const pendingWrite = useRef<number | null>(null);
  const scrollTo = (top: number) => {
    scrollRef.current = top;
    pendingWrite.current = top;
    setScroll(top);
  };

  // Another model starts at the top.
  useLayoutEffect(() => scrollTo(0), [model]);

  // Only a new focus or another model brings the focused row into sight: rows arriving while
  // the user scrolls with the mouse must not pull the list back.
  useLayoutEffect(() => {
    if (focus < 0 || focus >= Math.max(count, 1)) return;
    const i = layout.itemOfRow(focus);
    const v = scrollRef.current * k;
    const next = Math.max(0, scrollForFocus(i, groups.some(g => g.start === focus), v, height));
    if (Math.abs(next - v) > 0.5) scrollTo(next / k);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focus, model]);

  // The element scrolls once the window for the new offset is in the document.
  useLayoutEffect(() => {
    if (pendingWrite.current === null || !own.current) return;
    own.current.scrollTop = pendingWrite.current;
    pendingWrite.current = null;
  });

  const v = scroll * k; // the list's own offset
  const [start, end] = visibleWindow(v, height, items);

  useEffect(() => {
    const t = Math.min(end + 11, count);
    if (t > loaded) model.ensure?.(t);
  }, [end, count, loaded, model]);

  const marks = p.marks ?? EMPTY_MAP;
  const hints = p.hints ?? EMPTY_MAP;
  const highlights = p.highlights ?? EMPTY_MAP;
  const out: ReactElement[] = [];
  for (let it = start; it < end; it++) {
    const at = layout.at(it);
    if ('header' in at) {
      out.push(<div key={`g${at.header}`} className="group" role="presentation">{groups[at.header].label}</div>);
      continue;
    }
    const r = model.rows[at.row] ?? null;
    if (!r) {
      out.push(<ThreadListRow key={`p${at.row}`} row={null} index={at.row} on={false} sel={false} copying={false}
        {...stable} />);
      continue;
    }
    out.push(
      <ThreadListRow key={r.id} row={r} index={at.row} on={at.row === focus} sel={p.selection.has(r.id)}
        mark={marks.get(r.id)} highlight={highlights.get(r.id)} hint={hints.get(r.accountId)}
        copying={!!r.bodyPending && r.lastDate >= p.bodySince} {...stable} />);
  }

  const focusedLoaded = focus >= 0 && focus < loaded;
  return (
    <div ref={setEl} className={'list' + (p.compact ? ' compact' : '')} role="listbox" tabIndex={0}
      aria-label={p.label} aria-multiselectable="true"
      aria-activedescendant={focusedLoaded ? `row-${focus}` : undefined}
      onScroll={e => {
        scrollRef.current = e.currentTarget.scrollTop;
        setScroll(scrollRef.current);
      }}>
      <div className="list-inner" style={{ height: shown }}>
        <div className="list-win" style={{ transform: `translateY(${scroll - v + start * ROW_PX}px)` }}>{out}</div>
      </div>
      {model.done && count === 0 ? <p className="empty">{model.error || 'Nothing here.'}</p> : null}
      {!model.done && model.error
        ? <p className="empty">{`Mail did not load: ${model.error}. Press ${keyOf('go-inbox')} to try again.`}</p> : null}
    </div>
  );
}

function sameMap(a?: ReadonlyMap<number, string>, b?: ReadonlyMap<number, string>): boolean {
  if (a === b) return true;
  if ((a?.size ?? 0) !== (b?.size ?? 0)) return false;
  for (const [k, v] of a ?? []) if (b?.get(k) !== v) return false;
  return true;
}

// Its parent renders again at every change it reads; the list, only when what it shows changes.
// Rows reach the callbacks through a reference, so their identity does not matter.
export const ThreadList = memo(ThreadListView, (a, b) =>
  a.model === b.model && a.focus === b.focus && a.selection === b.selection && a.compact === b.compact &&
  a.grouped === b.grouped && a.label === b.label && a.bodySince === b.bodySince && a.listRef === b.listRef &&
  sameMap(a.marks, b.marks) && sameMap(a.highlights, b.highlights) && sameMap(a.hints, b.hints));
