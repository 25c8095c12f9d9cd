// The rail's ring: how far the Gmail accounts' copies have come, with a tooltip per account.
import { capKey, keyText, keysVersion } from '../../shared/commands/registry';
import { type RingMode, type SyncLine, ringModeOf } from '../../shared/format/syncLines';
import { openOverlay } from '../../shared/state/overlays';
import { sync } from '../../shared/state/sync';
import { useStore } from '../../shared/store';
import { useSyncLines } from './lines';

const R = 8;
const CIRCUMFERENCE = 2 * Math.PI * R;
const ARC: Record<RingMode['mode'], number> = { share: 0, open: 28, idle: 0, error: 100 };

/** The arc's dash pattern for a mode: its length, a blank, the circumference. */
export function ringDash(m: RingMode): string {
  const arc = m.mode === 'share' ? m.pct : ARC[m.mode];
  return `${(CIRCUMFERENCE * arc / 100).toFixed(2)} ${CIRCUMFERENCE.toFixed(2)}`;
}

export function ringLabel(m: RingMode): string {
  const label = m.mode === 'share' ? `Copying mail, ${m.pct}%`
    : m.mode === 'error' ? 'Sync stopped' : m.mode === 'idle' ? 'Mail is up to date' : 'Copying mail';
  return `${label}. Open sync progress.`;
}

const HEADINGS: Record<RingMode['mode'], string> = {
  error: 'Sync stopped. You are still signed in.', idle: 'Mail is up to date.', open: 'Copying your mail.', share: 'Copying your mail.',
};

export function SyncRingView({ mode, lines, modelReady, cap, onOpen }: {
  mode: RingMode; lines: readonly SyncLine[]; modelReady: boolean; cap: string | null; onOpen(): void;
}) {
  const one = lines.length === 1;
  return (
    <button type="button" className={`ring ${mode.mode}`} tabIndex={-1} aria-label={ringLabel(mode)}
      onMouseDown={(e) => e.preventDefault()} onClick={onOpen}>
      <svg viewBox="0 0 20 20" aria-hidden="true">
        <circle className="track" cx="10" cy="10" r={R} />
        <circle className="arc" cx="10" cy="10" r={R} strokeDasharray={ringDash(mode)} />
      </svg>
      {cap ? <kbd className="cap">{cap}</kbd> : null}
      <span className="peek" role="tooltip">
        <span className="t">{HEADINGS[mode.mode]}</span>
        {lines.map((l) => (
          <span key={l.accountId} className={`ln${l.state === 'error' ? ' bad' : ''}`}>
            <span>{one ? (l.state === 'older' ? 'Older mail' : 'Last 30 days') : l.email}</span>
            <span>{l.short}</span>
          </span>
        ))}
        <span className="ln"><span>Search by meaning</span><span>{modelReady ? 'Ready' : 'Getting its model'}</span></span>
        <span className="more">
          {mode.mode === 'error' ? `${keyText('sync')} tries now. Mail already here stays.` : `Click, or ${keyText('palette')} then Sync progress.`}
        </span>
      </span>
    </button>
  );
}

/** The ring, while some Gmail account is listed. */
export function SyncRing() {
  useStore(keysVersion);
  const lines = useSyncLines();
  const modelReady = useStore(sync, (s) => s.modelReady);
  const mode = ringModeOf(lines);
  if (!mode) return null;
  return <SyncRingView mode={mode} lines={lines} modelReady={modelReady} cap={capKey('progress')}
    onOpen={() => openOverlay({ kind: 'progress' })} />;
}
