// "Activity log.": the notices and sync changes since the page loaded, newest first.
import { useState, useSyncExternalStore } from 'react';
import { type ActivityEntry, activity } from '../../shared/state/activity';
import { closeOverlay } from '../../shared/state/overlays';
import { SheetFrame } from '../../shared/ui/SheetFrame';

const timeFmt = new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

/** Every entry, oldest first, one a line: the UTC time with milliseconds, "ERROR " for an error, the text. */
export function activityText(entries: readonly ActivityEntry[]): string {
  return entries.map((e) => `${new Date(e.at).toISOString()} ${e.error ? 'ERROR ' : ''}${e.text}`).join('\n');
}

export function ActivityLogSheet() {
  const entries = useSyncExternalStore((l) => activity.subscribe(l), () => activity.entries);
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard.writeText(activityText(activity.entries)).then(() => setCopied(true), () => {});
  };
  return (
    <SheetFrame title="Activity log." onClose={closeOverlay}>
      <p className="muted">Since the app started, newest first. It is not kept after you quit.</p>
      <div className="log" tabIndex={0} role="list" aria-label="Log entries">
        {entries.length === 0 ? <p className="muted">Nothing yet.</p> : [...entries].reverse().map((e, i) => (
          <div className="line" role="listitem" key={entries.length - i}>
            <span className="k">{timeFmt.format(e.at)}</span>
            <span className={`v${e.error ? ' err' : ''}`}>{e.text}</span>
          </div>
        ))}
      </div>
      <div className="foot">
        <button type="button" className="btn" onClick={copy}>{copied ? 'Copied' : 'Copy all'}</button>
        <button type="button" className="btn primary" onClick={closeOverlay}>Close <kbd>Esc</kbd></button>
      </div>
    </SheetFrame>
  );
}
