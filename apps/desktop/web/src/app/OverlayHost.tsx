import { overlayView } from '../shared/commands/features';
import type { Overlay } from '../shared/commands/overlay';
import { overlays } from '../shared/state/overlays';
import { useStore } from '../shared/store';

/** The open overlay, drawn by the feature that built its kind; a new serial draws it afresh. */
export function OverlayHost() {
  const overlay = useStore(overlays);
  if (!overlay) return null;
  const View = overlayView(overlay.kind) as React.ComponentType<{ overlay: Overlay }> | undefined;
  return View ? <View key={overlay.serial} overlay={overlay} /> : null;
}
