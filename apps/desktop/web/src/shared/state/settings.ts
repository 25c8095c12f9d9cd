// The settings values: read at start, changed from the settings sheet and by commands, each change
// saved under its settings key.
import { ipc } from '../ipc/client';
import { keyText } from '../commands/registry';
import { errorText } from '../format/errors';
import { showError } from './notices';
import { normaliseReading } from '../format/readingFonts';
import { createStore } from '../store';

export interface SettingsValues {
  density: 'comfortable' | 'compact';
  learnedTriage: boolean;
  embedPaused: boolean;
  hints: boolean;
  readingFont: string;
  readingSize: number;
  headersFirst: boolean;
  listDays: number;
  bodyDays: number;
}

export const DEFAULT_SETTINGS: SettingsValues = {
  density: 'comfortable',
  learnedTriage: true,
  embedPaused: false,
  hints: true,
  readingFont: 'onest',
  readingSize: 16,
  headersFirst: true,
  listDays: 365,
  bodyDays: 90,
};

/** Settings keys in the order the page reads them at start. */
export const SETTINGS_KEYS = [
  'density', 'triage.learned', 'embed.paused', 'hints.shown', 'reading.font', 'reading.size',
  'sync.headers_first', 'sync.list_days', 'sync.body_days',
] as const;

/** Field of `SettingsValues` to its settings key, in the order saves are made. */
export const SETTINGS_FIELD_KEYS: [keyof SettingsValues, string][] = [
  ['density', 'density'],
  ['learnedTriage', 'triage.learned'],
  ['embedPaused', 'embed.paused'],
  ['hints', 'hints.shown'],
  ['headersFirst', 'sync.headers_first'],
  ['listDays', 'sync.list_days'],
  ['bodyDays', 'sync.body_days'],
  ['readingFont', 'reading.font'],
  ['readingSize', 'reading.size'],
];

/** The values of `SETTINGS_KEYS`, in that order, read by their rules. */
export function readSettings(values: unknown[]): SettingsValues {
  const [density, learned, paused, hints, font, size, headersFirst, listDays, bodyDays] = values;
  const reading = normaliseReading(font, size);
  return {
    density: density === 'compact' ? 'compact' : 'comfortable',
    learnedTriage: learned !== false,
    embedPaused: paused === true,
    hints: hints !== false,
    readingFont: reading.font,
    readingSize: reading.size,
    headersFirst: headersFirst !== false,
    listDays: typeof listDays === 'number' ? listDays : 365,
    bodyDays: typeof bodyDays === 'number' ? bodyDays : 90,
  };
}

export const settings = createStore<SettingsValues>(DEFAULT_SETTINGS);

/** Reads the stored values; on failure the defaults stay. */
export function loadSettings(): void {
  ipc.getSettings([...SETTINGS_KEYS]).then((values) => settings.set(readSettings(values)), () => {});
}

/**
 * Merges a change at once and saves each field it holds; `quiet` saves without telling of a
 * failure. A change of the sync window asks for a sync once its save has settled.
 */
export function changeSettings(change: Partial<SettingsValues>, options: { quiet?: boolean } = {}): void {
  settings.update((current) => ({ ...current, ...change }));
  for (const [field, key] of SETTINGS_FIELD_KEYS) {
    if (!(field in change)) continue;
    const value = change[field];
    if ((field === 'density' || field === 'readingFont') && !value) continue;
    if (field === 'readingSize' && !value) continue;
    const saved = ipc.setSetting(key, value);
    saved.catch((e) => {
      if (!options.quiet) showError(`The setting did not save: ${errorText(e)}. Press ${keyText('settings')} to try again.`);
    });
    if (field === 'listDays' || field === 'bodyDays') {
      saved.finally(() => ipc.syncNow().catch(() => {})).catch(() => {});
    }
  }
}
