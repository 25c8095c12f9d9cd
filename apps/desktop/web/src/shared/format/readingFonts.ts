// Reading fonts and sizes: the choices, their read rule and the page-wide style values.

import onestLatin from '@fontsource-variable/onest/files/onest-latin-wght-normal.woff2?url';
import hyper400 from '@fontsource/atkinson-hyperlegible/files/atkinson-hyperlegible-latin-400-normal.woff2?url';
import hyper700 from '@fontsource/atkinson-hyperlegible/files/atkinson-hyperlegible-latin-700-normal.woff2?url';

export type ReadingFontId = 'onest' | 'system' | 'hyperlegible' | 'serif';

export interface ReadingFont {
  id: ReadingFontId;
  title: string;
  family: string;
  files: { url: string; weight: string }[];
}

export const SYSTEM_STACK = '-apple-system, BlinkMacSystemFont, "Helvetica Neue", Arial, sans-serif';

export const ReadingFonts: readonly ReadingFont[] = [
  { id: 'onest', title: 'Onest', family: 'var(--font)', files: [{ url: onestLatin, weight: '100 900' }] },
  { id: 'system', title: 'System', family: SYSTEM_STACK, files: [] },
  {
    id: 'hyperlegible', title: 'Atkinson Hyperlegible', family: `"Atkinson Hyperlegible", ${SYSTEM_STACK}`,
    files: [{ url: hyper400, weight: '400' }, { url: hyper700, weight: '700' }],
  },
  { id: 'serif', title: 'Charter', family: 'Charter, "Iowan Old Style", Georgia, serif', files: [] },
];

export const READING_SIZES = [15, 16, 17, 18, 20] as const;
export const DEFAULT_READING_SIZE = 16;

export interface ReadingSettings { font: string; size: number }

export function normaliseReading(font: unknown, size: unknown): ReadingSettings {
  const f = ReadingFonts.find(x => x.id === font);
  return {
    font: f ? f.id : 'onest',
    size: (READING_SIZES as readonly unknown[]).includes(size) ? (size as number) : DEFAULT_READING_SIZE,
  };
}

/** The size one step up or down the list (0 gives the usual size). */
export function stepReadingSize(size: number, step: number): number {
  if (step === 0) return DEFAULT_READING_SIZE;
  let at = (READING_SIZES as readonly number[]).indexOf(size);
  if (at < 0) at = READING_SIZES.indexOf(DEFAULT_READING_SIZE);
  return READING_SIZES[Math.max(0, Math.min(READING_SIZES.length - 1, at + step))];
}

export function fontById(id: string): ReadingFont {
  return ReadingFonts.find(f => f.id === id) ?? ReadingFonts[0];
}

/** Sets the page-wide style values that the composer and the copying snippet read. */
export function applyReadingToDocument(r: ReadingSettings, root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--read-font', fontById(r.font).family);
  root.style.setProperty('--read-size', `${r.size}px`);
}
