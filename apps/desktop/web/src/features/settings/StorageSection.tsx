// The settings sheet's storage: what the mail takes on this computer, the attachment cache's limit,
// and the two ways to give space back.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import type { StorageUse } from '../../shared/ipc/types';

const GB = 2 ** 30;
const MB = 2 ** 20;

/** A byte count as GB with one decimal, whole MB (also for 0), or whole KB (at least 1). */
export function formatSize(n: number): string {
  if (n >= GB) return `${(Math.round((n / GB) * 10) / 10).toFixed(1)} GB`;
  if (n >= MB || n === 0) return `${Math.round(n / MB)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

export const CACHE_LIMITS: [label: string, mb: number][] = [['250 MB', 250], ['500 MB', 500], ['2 GB', 2048]];
const DEFAULT_CACHE_MB = 500;

type Action = 'Clear' | 'Free up space';

export function StorageSection() {
  const [report, setReport] = useState<StorageUse | null>(null);
  const [limit, setLimit] = useState(DEFAULT_CACHE_MB);
  const [running, setRunning] = useState<Action | null>(null);
  const [message, setMessage] = useState('');
  // Answers that arrive after the sheet closed are dropped.
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    ipc.storage().then((r) => { if (live.current) setReport(r); },
      (e) => { if (live.current) setMessage(`The sizes did not load: ${errorText(e)}.`); });
    ipc.getSettings(['storage.attachment_cache_mb']).then(([v]) => {
      if (live.current && typeof v === 'number') setLimit(v);
    }, () => {});
    return () => { live.current = false; };
  }, []);

  const run = (label: Action, call: () => Promise<StorageUse>) => {
    setRunning(label);
    setMessage('');
    call().then((r) => { if (live.current) setReport(r); },
      (e) => { if (live.current) setMessage(`${label} did not finish: ${errorText(e)}. Press the button to try again.`); })
      .finally(() => { if (live.current) setRunning(null); });
  };

  const chooseLimit = (mb: number) => {
    setLimit(mb);
    ipc.setSetting('storage.attachment_cache_mb', mb).catch((e) => {
      if (live.current) setMessage(`The setting did not save: ${errorText(e)}.`);
    });
  };

  const size = (n: number | undefined) => (report && n !== undefined ? formatSize(n) : '…');
  const count = (n: number) => n.toLocaleString();
  const freeLabel = running === 'Free up space' ? 'Freeing space. This takes a few seconds.'
    : report && report.freeBytes > 0 ? `${formatSize(report.freeBytes)} of the database is empty` : 'Return unused space to the disk';
  return (
    <section aria-labelledby="storage-title">
      <h3 id="storage-title">Storage</h3>
      <div className="line"><span className="k">Database on this computer</span><span className="v num">{size(report?.dbBytes)}</span></div>
      <div className="line">
        <span className="k">Message text</span>
        <span className="v num">{report ? `${formatSize(report.textBytes)} · ${count(report.messagesWithText)} of ${count(report.messages)} messages` : '…'}</span>
      </div>
      <div className="line"><span className="k">Search index</span><span className="v num">{size(report?.indexBytes)}</span></div>
      <div className="line">
        <span className="k">Opened attachments</span>
        <span className="v num">{size(report?.attachmentBytes)}</span>
        <button type="button" className="btn" disabled={running !== null || !report || report.attachmentBytes === 0}
          onClick={() => run('Clear', ipc.clearAttachments)}>Clear</button>
      </div>
      <div className="line">
        <span>Keep opened attachments up to</span>
        <span className="opts">
          {CACHE_LIMITS.map(([label, mb]) => (
            <button key={mb} type="button" className="btn" aria-pressed={limit === mb} onClick={() => chooseLimit(mb)}>{label}</button>
          ))}
        </span>
      </div>
      <div className="line">
        <span>{freeLabel}</span>
        <button type="button" className="btn" disabled={running !== null} onClick={() => run('Free up space', ipc.freeSpace)}>
          Free up space now
        </button>
      </div>
      {message ? <p className="muted err" role="alert">{message}</p> : null}
      <p className="muted">
        Attachments are not copied with the mail. One is fetched when you open it and kept until the limit is reached,
        least recently opened first out. Text older than the text window is removed after each sync and fetched again
        when you open the mail; its space is reused by new mail. Free up space now removes it at once and shrinks the
        database file.
      </p>
    </section>
  );
}
