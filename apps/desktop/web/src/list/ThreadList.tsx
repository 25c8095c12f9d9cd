// The virtual thread list: fixed 40-px items, only those in sight and 8 beyond each edge.

import { type ReactElement, type RefObject, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { type Group, ItemLayout, dateGroups, msToDayChange } from './dates';
import type { ThreadRow } from '../ipc/types';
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

export function ThreadList(p: ThreadListProps) {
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

  useEffect(() => {
    const el = own.current;
    if (!el) return;
    const ro = new ResizeObserver(entries => {
      for (const e of entries) setHeight(e.contentRect.height);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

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

  // Another model starts at the top.
  useLayoutEffect(() => {
    if (own.current) own.current.scrollTop = 0;
    setScroll(0);
  }, [model]);

  useLayoutEffect(() => {
    const el = own.current;
    if (!el || focus < 0 || focus >= Math.max(count, 1)) return;
    const i = layout.itemOfRow(focus);
    const s = el.scrollTop;
    const next = scrollForFocus(i, groups.some(g => g.start === focus), s, height);
    if (next !== s) {
      el.scrollTop = next;
      setScroll(el.scrollTop);
    }
  }, [focus, model, tick, layout, groups, height, count]);

  const [start, end] = visibleWindow(scroll, height, items);

  useEffect(() => {
    const t = Math.min(end + 11, count);
    if (t > loaded) model.ensure?.(t);
  }, [end, count, loaded, model]);

  const marks = p.marks ?? EMPTY_MAP;
  const hints = p.hints ?? EMPTY_MAP;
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
        onFocusRow={p.onFocusRow} onSelectRow={p.onSelectRow} onOpenRow={p.onOpenRow} />);
      continue;
    }
    out.push(
      <ThreadListRow key={r.id} row={r} index={at.row} on={at.row === focus} sel={p.selection.has(r.id)}
        mark={marks.get(r.id)} hint={hints.get(r.accountId)}
        copying={!!r.bodyPending && r.lastDate >= p.bodySince}
        onFocusRow={p.onFocusRow} onSelectRow={p.onSelectRow} onOpenRow={p.onOpenRow} />);
  }

  const focusedLoaded = focus >= 0 && focus < loaded;
  return (
    <div ref={setEl} className={'list' + (p.compact ? ' compact' : '')} role="listbox" tabIndex={0}
      aria-label={p.label} aria-multiselectable="true"
      aria-activedescendant={focusedLoaded ? `row-${focus}` : undefined}
      onScroll={e => setScroll(e.currentTarget.scrollTop)}>
      <div className="list-inner" style={{ height: items * ROW_PX + 8 }}>
        <div className="list-win" style={{ transform: `translateY(${start * ROW_PX}px)` }}>{out}</div>
      </div>
      {model.done && count === 0 ? <p className="empty">{model.error || 'Nothing here.'}</p> : null}
      {!model.done && model.error
        ? <p className="empty">{`Mail did not load: ${model.error}. Press g i to try again.`}</p> : null}
    </div>
  );
}
