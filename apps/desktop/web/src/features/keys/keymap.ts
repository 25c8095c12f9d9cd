// The key overrides in force: read at start, changed from the Keyboard tab, stored under `keymap`.
import { type Keymap, applyKeymap, keyText, sanitizeKeymap } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import { createStore } from '../../shared/store';
import { showError } from '../../shared/state/notices';

export const keymap = createStore<Keymap>({});

/** Cleans and applies a stored keymap; throws, leaving the defaults, when its keys clash. */
export function applyStoredKeymap(value: unknown): Keymap {
  const overrides = sanitizeKeymap(value);
  applyKeymap(overrides);
  return overrides;
}

/** Applies the stored overrides; keys that clash leave the defaults in force, and say so. */
export function loadStoredKeymap(): void {
  ipc.getSetting('keymap').then((v) => {
    try {
      keymap.set(applyStoredKeymap(v));
    } catch {
      showError(`Your changed keys clash with each other. The default keys are in use. Press ${keyText('settings')} to change them.`);
    }
  }, () => {});
}

/** Stores changed overrides, as the Keyboard tab hands them over (it has applied them). */
export function saveKeymap(next: Keymap): void {
  keymap.set(next);
  ipc.setSetting('keymap', next).catch((e) =>
    showError(`The keys did not save: ${errorText(e)}. Press ${keyText('settings')} to try again.`));
}
