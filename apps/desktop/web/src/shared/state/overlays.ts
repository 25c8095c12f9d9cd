// The one open overlay, if any.
import { overlayBuilt } from '../commands/features';
import type { Overlay, OverlayRequest } from '../commands/overlay';
import { createStore } from '../store';

export const overlays = createStore<Overlay | null>(null);

let serial = 0;

/** Opens an overlay in place of the open one; one that is not built would only dim the window and hold every key. */
export function openOverlay(request: OverlayRequest): void {
  if (!overlayBuilt(request.kind)) return;
  serial += 1;
  overlays.set({ ...request, serial });
}

export function closeOverlay(): void {
  overlays.set(null);
}
