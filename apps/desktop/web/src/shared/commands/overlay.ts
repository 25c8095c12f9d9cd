// The overlays of the window: at most one is open, drawn above the dimmed window, holding every key.
import type { IconName, SheetKind } from './registry';

/** One row of a picker or of the palette: choosing it runs `run`. */
export interface PickItem {
  /** Unique within its list. */
  id: string;
  /** The row's text, which typed text is matched against. */
  title: string;
  icon?: IconName;
  /** Shown at the row's end: a key, a digit, a date. */
  hint?: string;
  /** Shown as dangerous (a removal, a deletion). */
  danger?: boolean;
  run(): void;
}

type Sheet = { [K in SheetKind]: { kind: K } }[SheetKind];

/** What is opened: a sheet by its kind, the palette, a picker or a prompt. */
export type OverlayRequest =
  | Sheet
  | { kind: 'palette' }
  | { kind: 'pick'; placeholder: string; items: PickItem[] }
  | { kind: 'prompt'; placeholder: string; initial?: string; allowEmpty?: boolean; submit(text: string): void };

export type OverlayKind = OverlayRequest['kind'];

/** An open overlay: each opening has the next serial, so one opened from another is drawn afresh. */
export type Overlay = OverlayRequest & { serial: number };

export type OverlayOf<K extends OverlayKind> = Extract<OverlayRequest, { kind: K }> & { serial: number };
