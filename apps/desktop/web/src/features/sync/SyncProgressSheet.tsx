// "Mail on this computer.": each Gmail account's copy, its request allowance and the model of search
// by meaning.
import { runCommand } from '../../shared/commands/features';
import { keyText, keysVersion } from '../../shared/commands/registry';
import { shortTime } from '../../shared/format/dates';
import type { SyncLine } from '../../shared/format/syncLines';
import { startSignIn } from '../../shared/state/accounts';
import { closeOverlay, openOverlay } from '../../shared/state/overlays';
import { sync } from '../../shared/state/sync';
import { useStore } from '../../shared/store';
import { SheetFrame } from '../../shared/ui/SheetFrame';
import { useSyncLines } from './lines';
import { RateChart } from './RateChart';

function Section({ line }: { line: SyncLine }) {
  const titleId = `prog-${line.accountId}`;
  return (
    <section className="prog" aria-labelledby={titleId}>
      <h3 id={titleId}>{line.email}</h3>
      <div className="line">
        <span className="k">Mail</span>
        <span className={`v${line.state === 'error' ? ' err' : ''}`}>
          {line.text}
          {line.state === 'recent' && line.total !== null ? (
            <span className="bar"><i style={{ width: `${Math.min(100, (line.done / line.total) * 100)}%` }} /></span>
          ) : null}
        </span>
      </div>
      <div className="line">
        <span className="k">Last checked</span>
        <span className="v">{line.lastSyncAt !== null ? `${shortTime(line.lastSyncAt)}.` : 'Not yet.'}</span>
      </div>
      <RateChart accountId={line.accountId} />
    </section>
  );
}

export function SyncProgressSheet() {
  useStore(keysVersion);
  const lines = useSyncLines();
  const modelReady = useStore(sync, (s) => s.modelReady);
  return (
    <SheetFrame title="Mail on this computer." onClose={closeOverlay}>
      <p className="muted">Mail is copied here, newest first. The inbox works while it runs.</p>
      {lines.length === 0 ? <p className="muted">No Gmail account yet.</p> : null}
      {lines.map((l) => <Section key={l.accountId} line={l} />)}
      <h3>Search by meaning</h3>
      <div className="line">
        <span className="k">Model</span>
        <span className="v">{modelReady ? 'Ready.' : 'Getting its model. Plain search works now.'}</span>
      </div>
      <div className="foot">
        <button type="button" className="btn" onClick={() => runCommand('sync')}>
          Sync now <kbd>{keyText('sync')}</kbd>
        </button>
        <button type="button" className="btn" onClick={startSignIn}>Add Gmail account</button>
        <button type="button" className="btn" onClick={() => openOverlay({ kind: 'log' })}>
          Activity log <kbd>{keyText('log')}</kbd>
        </button>
        <button type="button" className="btn primary" onClick={closeOverlay}>Close <kbd>Esc</kbd></button>
      </div>
    </SheetFrame>
  );
}
