// The line under the header while an account copies its last 30 days.
import { bannerText } from '../../shared/format/syncLines';
import { openOverlay } from '../../shared/state/overlays';
import { Spinner } from '../../shared/ui/Spinner';
import { useSyncLines } from './lines';

export function FirstSyncBanner() {
  const text = bannerText(useSyncLines());
  if (!text) return null;
  return (
    <button type="button" className="copying" tabIndex={-1} onMouseDown={(e) => e.preventDefault()}
      onClick={() => openOverlay({ kind: 'progress' })}>
      <Spinner />
      <span role="status" aria-live="polite">{text}</span>
    </button>
  );
}
