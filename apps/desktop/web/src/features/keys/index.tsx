// The keyboard: key dispatch, the keys sheet, rebinding, the key caps and the key tutorial.
import type { Feature } from '../../shared/commands/features';
import { closeOverlay } from '../../shared/state/overlays';
import { KeyboardTab } from './KeyboardTab';
import { KeysSheet } from './KeysSheet';

export { useCommandHoldCaps } from './capTracker';
export { useKeyDispatch } from './dispatch';
export { KeyHints, currentHintContext, hintUsage, useHintContext } from './KeyHints';
export { loadStoredKeymap } from './keymap';
export { TutorialStrip, tutorialSteps } from './Tutorial';

export const keysFeature: Feature = {
  name: 'keys',
  overlays: { help: () => <KeysSheet onClose={closeOverlay} /> },
  settingsTabs: [{ id: 'keyboard', title: 'Keyboard', Panel: KeyboardTab }],
};
