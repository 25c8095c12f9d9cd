// The settings values the page reads at start and saves from the settings sheet.
import { applyReadingToDocument, normaliseReading as normaliseReadingSettings } from '../reading/settings';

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

export { ReadingFonts as READING_FONTS, READING_SIZES } from '../reading/settings';

export function normaliseReading(font: unknown, size: unknown): { readingFont: string; readingSize: number } {
  const r = normaliseReadingSettings(font, size);
  return { readingFont: r.font, readingSize: r.size };
}

/** The values of `SETTINGS_KEYS`, in that order, read by their rules. */
export function readSettings(values: unknown[]): SettingsValues {
  const [density, learned, paused, hints, font, size, headersFirst, listDays, bodyDays] = values;
  return {
    density: density === 'compact' ? 'compact' : 'comfortable',
    learnedTriage: learned !== false,
    embedPaused: paused === true,
    hints: hints !== false,
    ...normaliseReading(font, size),
    headersFirst: headersFirst !== false,
    listDays: typeof listDays === 'number' ? listDays : 365,
    bodyDays: typeof bodyDays === 'number' ? bodyDays : 90,
  };
}

/** Puts the reading font and size on the document root for the style sheet. */
export function applyReading(doc: Document, font: string, size: number) {
  applyReadingToDocument({ font, size }, doc.documentElement);
}
