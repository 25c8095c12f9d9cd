// One 40-px row of the thread list, or the placeholder of a row not loaded yet.

import { memo } from 'react';
import type { ThreadRow } from '../../shared/ipc/types';
import { shortTime } from '../../shared/format/dates';
import { highlightParts } from './highlight';
import { Spinner } from '../../shared/ui/Spinner';

export interface RowCallbacks {
  onFocusRow(index: number): void;
  onSelectRow(index: number, extend: boolean): void;
  onOpenRow(index: number): void;
}

export interface ThreadListRowProps extends RowCallbacks {
  row: ThreadRow | null;
  index: number;
  on: boolean;
  sel: boolean;
  mark?: string;
  /** A search hit's fragment: HTML whose only markup is mark elements. */
  highlight?: string;
  hint?: string;
  copying: boolean;
}

export function rowLabel(row: ThreadRow, copying: boolean, hint?: string, now = Date.now()): string {
  return `${row.senderName}, ${row.subject}, ${shortTime(row.lastDate, now)}` +
    (row.unread ? ', unread' : '') + (copying ? ', message still being copied' : '') +
    (hint ? `, ${hint}` : '');
}

/** A hit's fragment as text, its marked words in mark elements: nothing of it is read as HTML. */
function Fragment({ html }: { html: string }) {
  return <>{highlightParts(html).map((part, i) => (part.marked ? <mark key={i}>{part.text}</mark> : part.text))}</>;
}

export const ThreadListRow = memo(function ThreadListRow(p: ThreadListRowProps) {
  if (!p.row) return <div className="row" role="option" aria-selected={false} aria-busy="true" />;
  const r = p.row;
  const cls = 'row' + (p.on ? ' on' : '') + (p.sel ? ' sel' : '') + (r.unread ? ' unread' : '');
  return (
    <div id={`row-${p.index}`} role="option" aria-selected={p.on} className={cls}
      aria-label={rowLabel(r, p.copying, p.hint)}
      onMouseDown={e => {
        if (e.button !== 0) return;
        if (e.metaKey || e.ctrlKey || e.shiftKey) p.onSelectRow(p.index, e.shiftKey);
        else p.onFocusRow(p.index);
      }}
      onClick={e => {
        if (!(e.metaKey || e.ctrlKey || e.shiftKey)) p.onOpenRow(p.index);
      }}>
      <span className="sender">{r.senderName || r.senderEmail}</span>
      <span className="line">
        <span className="subj">{r.subject || '(no subject)'}</span>{' '}
        <span className="pre">{p.highlight === undefined ? r.snippet : <Fragment html={p.highlight} />}</span>
      </span>
      <span className="meta">{p.mark}{p.copying ? <Spinner /> : null}</span>
      <span className="time">{shortTime(r.lastDate)}</span>
    </div>
  );
});
