// The command palette, the pickers and the prompts: one overlay component in three modes.
import { useEffect, useReducer, useRef, useState } from 'react';
import type { Feature } from '../../shared/commands/features';
import type { OverlayOf, PickItem } from '../../shared/commands/overlay';
import { keysVersion } from '../../shared/commands/registry';
import { accounts } from '../../shared/state/accounts';
import { composer } from '../../shared/state/composer';
import { navigation } from '../../shared/state/navigation';
import { savedSearches } from '../../shared/state/search';
import { closeOverlay, overlays } from '../../shared/state/overlays';
import { sync } from '../../shared/state/sync';
import { useStore } from '../../shared/store';
import { whenIdle } from '../../shared/ui/idle';
import { CommandPalette, paletteVeiled } from './CommandPalette';
import { paletteItems } from './items';

export { CommandPalette, paletteVeiled } from './CommandPalette';
export { paletteItems } from './items';

// What the palette's rows are built from.
const SOURCES = [navigation, accounts, composer, sync, keysVersion, savedSearches];

/**
 * The palette, built at the first idle moment (or its first opening) and mounted closed from then
 * on, so that opening it only shows it; its rows follow the page's state while it is open.
 */
export function PaletteHost() {
  const open = useStore(overlays, (o) => o?.kind === 'palette');
  const [built, setBuilt] = useState(false);
  const [, refresh] = useReducer((n: number) => n + 1, 0);
  const items = useRef<PickItem[]>([]);

  useEffect(() => (built ? undefined : whenIdle(() => setBuilt(true))), [built]);
  useEffect(() => {
    if (!open) return;
    const offs = SOURCES.map((s) => s.subscribe(refresh));
    return () => offs.forEach((off) => off());
  }, [open]);

  if (!built && !open) return null;
  if (open || items.current.length === 0) items.current = paletteItems();
  return <CommandPalette placeholder="Type a command" items={items.current} onClose={closeOverlay} open={open} onVeil={paletteVeiled.set} />;
}

function Picker({ overlay }: { overlay: OverlayOf<'pick'> }) {
  return <CommandPalette placeholder={overlay.placeholder} items={overlay.items} onClose={closeOverlay} />;
}

const NO_ITEMS: PickItem[] = [];

function Prompt({ overlay }: { overlay: OverlayOf<'prompt'> }) {
  return (
    <CommandPalette placeholder={overlay.placeholder} items={NO_ITEMS} submit={overlay.submit}
      initial={overlay.initial} allowEmpty={overlay.allowEmpty} onClose={closeOverlay} />
  );
}

export const paletteFeature: Feature = {
  name: 'palette',
  // The palette itself stays mounted in the window (`PaletteHost`); the host of the one open
  // overlay draws nothing for it.
  overlays: { palette: () => null, pick: Picker, prompt: Prompt },
};
