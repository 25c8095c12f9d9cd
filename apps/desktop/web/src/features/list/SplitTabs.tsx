// The split tabs. When they do not fit, the row scrolls sideways, fades at the edge where more
// tabs wait, and keeps the selected (or focused) tab in sight.
import { useLayoutEffect, useRef } from 'react';
import type { Split } from '../../shared/ipc/types';

/** Room kept between a tab brought into sight and the faded edge. */
const EDGE_PX = 32;

/** The scroll offset that shows [left, right) whole in a row of width `width` scrolled to `at`. */
export function scrollToShow(at: number, width: number, left: number, right: number, edge = EDGE_PX): number {
  if (left - edge < at) return Math.max(0, left - edge);
  if (right + edge > at + width) return Math.min(left - edge, right + edge - width);
  return at;
}

function keepInSight(row: HTMLElement, tab: HTMLElement | null) {
  if (tab) {
    const r = row.getBoundingClientRect();
    const t = tab.getBoundingClientRect();
    const left = t.left - r.left + row.scrollLeft;
    row.scrollLeft = scrollToShow(row.scrollLeft, row.clientWidth, left, left + t.width);
  }
  markEdges(row);
}

function markEdges(row: HTMLElement) {
  row.classList.toggle('more-l', row.scrollLeft > 0.5);
  row.classList.toggle('more-r', row.scrollLeft + row.clientWidth < row.scrollWidth - 0.5);
}

export interface SplitTabsProps {
  splits: Split[];
  counts: Map<string, number>;
  /** The split shown, or null when the view is not a split. */
  selected: string | null;
  /** The key cap of the tab at a position counted from 0 (the first nine have one). */
  cap(index: number): string;
  onSelect(splitId: string): void;
}

export function SplitTabs({ splits, counts, selected, cap, onSelect }: SplitTabsProps) {
  const row = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const el = row.current;
    if (!el) return;
    const show = () => keepInSight(el, el.querySelector<HTMLElement>('.tab[aria-selected=true]'));
    show();
    const ro = new ResizeObserver(show);
    ro.observe(el);
    return () => ro.disconnect();
  }, [selected, splits, counts]);

  return (
    <nav ref={row} className="tabs" role="tablist" aria-label="Splits" onScroll={(e) => markEdges(e.currentTarget)}>
      {splits.map((s, i) => {
        const n = counts.get(s.id) ?? 0;
        return (
          <button
            key={s.id}
            type="button"
            className="tab"
            role="tab"
            tabIndex={-1}
            title={s.description ?? undefined}
            aria-selected={s.id === selected}
            aria-keyshortcuts={i < 9 ? `${i + 1} Control+${i + 1}` : undefined}
            // A click shows the split and leaves the keyboard focus in the list.
            onMouseDown={(e) => e.preventDefault()}
            onFocus={(e) => row.current && keepInSight(row.current, e.currentTarget)}
            onClick={() => onSelect(s.id)}
          >
            {s.name}
            {n !== 0 ? <span className="n">{n}</span> : null}
            {i < 9 ? <kbd className="cap">{cap(i)}</kbd> : null}
          </button>
        );
      })}
    </nav>
  );
}
