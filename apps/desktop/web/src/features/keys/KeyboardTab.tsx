import { useStore } from '../../shared/store';
import { KeyRebinder } from './KeyRebinder';
import { keymap, saveKeymap } from './keymap';

/** The settings sheet's Keyboard tab. */
export function KeyboardTab() {
  return <KeyRebinder overrides={useStore(keymap)} onChange={saveKeymap} />;
}
