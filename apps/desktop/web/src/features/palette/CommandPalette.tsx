// The one overlay that is the command palette, a picker and a prompt: a line to type into over a
// list of rows that the typed text filters and ranks, worked by the keyboard alone.
import {
  type KeyboardEvent as ReactKeyboardEvent, memo, useEffect, useId, useLayoutEffect, useMemo, useRef, useState,
} from 'react';
import { backdropBoxChanged, backdropIsFallback, openBackdrop, prerenderBackdrop, rippleBackdrop } from './backdrop';
import type { PickItem } from '../../shared/commands/overlay';
import { displayKey, keyOf } from '../../shared/commands/registry';
import { fuzzyFilter } from './fuzzy';
import { createStore } from '../../shared/store';
import { Icon } from '../../shared/ui/Icon';

export interface CommandPaletteProps {
  /** Also the dialog's accessible name. */
  placeholder: string;
  items: readonly PickItem[];
  /** Present only for a prompt: receives the trimmed answer. */
  submit?: (text: string) => void;
  initial?: string;
  /** A prompt may be answered with nothing. */
  allowEmpty?: boolean;
  onClose(): void;
  open?: boolean;
  /** Told whether the veil is shown, as it comes and goes. */
  onVeil?(veiled: boolean): void;
}

const NO_ROWS: readonly PickItem[] = [];
/** A row's height and the list's greatest (the style sheet's `.res` and `.pal-list`). */
const ROW_PX = 34;
const LIST_PX = 306;
/** Rows drawn beyond each edge of the list's view, where a step of the wheel finds them drawn. */
const SPARE_ROWS = 4;

/**
 * Whether the open palette has its veil: the window behind dims a frame after the palette shows
 * (`Window` reads it). The opening key's frame then draws the palette's box alone; the veil, the
 * lines and the dimmed window repaint the whole window, in the frame after.
 */
export const paletteVeiled = createStore(false);

// Where the focus goes back to. An overlay opened from another (a picker from a palette row) finds
// the focus still in the first one's host, and takes over where that one would have returned it.
let returnTo: HTMLElement | null = null;

function rememberFocus(): HTMLElement | null {
  const el = document.activeElement as HTMLElement | null;
  if (el?.closest('.field-host')) return returnTo;
  returnTo = el && el !== document.body ? el : null;
  return returnTo;
}

function CommandPaletteView({ placeholder, items, submit, initial = '', allowEmpty = false, onClose, open = true, onVeil }: CommandPaletteProps) {
  const prompt = submit !== undefined;
  const [query, setQuery] = useState(initial);
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const prefix = useId();
  const rows = useMemo(() => (prompt ? NO_ROWS : fuzzyFilter(items, query, (i) => i.title)), [prompt, items, query]);
  const shown = Math.max(0, Math.min(active, rows.length - 1));
  const rowId = (n: number) => `${prefix}-${n}`;
  const activeId = rows.length > 0 ? rowId(shown) : undefined;
  // Only the rows in the list's view are drawn: a keystroke lays out a dozen rows, not every command.
  const list = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(0);
  const top = Math.min(offset, Math.max(0, rows.length * ROW_PX - LIST_PX));
  const first = Math.max(0, Math.floor(top / ROW_PX) - SPARE_ROWS);
  const end = Math.min(rows.length, Math.ceil((top + LIST_PX) / ROW_PX) + SPARE_ROWS);

  // In the commit itself, so that the first key typed after the opening key lands in the input. The
  // focus goes back after the commit: React puts it back on an input that stays in the document.
  const back = useRef<HTMLElement | null>(null);
  const shownOpen = useRef(false);
  useLayoutEffect(() => {
    if (open) {
      back.current = rememberFocus();
      input.current?.focus();
    } else if (shownOpen.current) {
      setQuery(initial);
      setActive(0);
      setOffset(0);
      giveFocusBack(back.current);
    }
    shownOpen.current = open;
  }, [open, initial]);
  useLayoutEffect(() => () => {
    if (shownOpen.current) giveFocusBack(back.current);
  }, []);

  // The active row scrolled into view, to the nearest edge; the rows for the new offset are drawn
  // before the frame.
  useLayoutEffect(() => {
    const el = list.current;
    if (!open || !el || rows.length === 0) return;
    const y = shown * ROW_PX;
    const view = el.clientHeight || LIST_PX;
    let want = el.scrollTop;
    if (y < want) want = y;
    else if (y + ROW_PX > want + view) want = y + ROW_PX - view;
    if (want !== el.scrollTop) el.scrollTop = want;
    setOffset(want);
  }, [open, shown, query, rows.length]);

  // The backdrop: drawn ahead into a palette made while closed, running while open.
  const hostRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const madeOpen = useRef(open);
  // The veil comes a frame after an opening; one mounted open has it at once (its mounting repaints
  // the whole window anyway).
  const [veiled, setVeiled] = useState(open);
  useLayoutEffect(() => {
    if (!open) {
      setVeiled(false);
      return;
    }
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => setVeiled(true));
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [open]);
  useLayoutEffect(() => { onVeil?.(open && veiled); }, [onVeil, open, veiled]);
  useLayoutEffect(() => () => { onVeil?.(false); }, [onVeil]);
  useLayoutEffect(() => {
    if (!madeOpen.current) prerenderBackdrop(hostRef.current!, boxRef.current!);
  }, []);
  useLayoutEffect(() => (open ? openBackdrop(hostRef.current!, boxRef.current!) : undefined), [open]);
  const rippled = useRef(false);
  useEffect(() => {
    if (!open) { rippled.current = false; return; }
    // Not for the opening itself: only the moves after it.
    if (rippled.current) rippleBackdrop();
    rippled.current = true;
  }, [open, shown, query]);
  // The line drawing of the fallback follows the box's height once typing pauses; also the reset of a
  // closing, so that the next opening finds the lines drawn.
  const count = rows.length;
  useEffect(() => backdropBoxChanged(hostRef.current!), [count]);

  const choose = (item: PickItem | undefined) => {
    if (!item) return;
    // Closed first: the row may open another overlay in this one's place.
    onClose();
    item.run();
  };

  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    const mod = e.metaKey || e.ctrlKey;
    const ctrlOnly = e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
    if (e.key === 'ArrowDown' || (ctrlOnly && e.key === 'n')) {
      setActive(Math.min(shown + 1, Math.max(rows.length - 1, 0)));
    } else if (e.key === 'ArrowUp' || (ctrlOnly && e.key === 'p')) {
      setActive(Math.max(shown - 1, 0));
    } else if (e.key === 'Enter') {
      if (prompt) {
        const text = query.trim();
        if (text === '' && !allowEmpty) return stop(e);
        onClose();
        submit(text);
      } else {
        choose(rows[shown]);
      }
    } else if (e.key === 'Escape' || (mod && e.key.toLowerCase() === 'k')) {
      onClose();
    } else if (e.metaKey && e.key === 'Backspace') {
      const el = e.currentTarget;
      const end = el.selectionEnd ?? el.value.length;
      setQuery(el.value.slice(end));
      setActive(0);
      requestAnimationFrame(() => el.setSelectionRange(0, 0));
    } else if (e.key !== 'Tab') {
      return; // typed into the input; the window's dispatcher ignores it while an overlay is open
    }
    stop(e);
  };

  return (
    <div ref={hostRef} className={`field-host${backdropIsFallback() ? ' field' : ''}${open ? '' : ' off'}${open && veiled ? ' veiled' : ''}`} aria-hidden={!open || undefined}
      onMouseDown={(e) => {
        if (e.target !== e.currentTarget) return;
        e.preventDefault(); // the press must not move the focus to the page's body
        onClose();
      }}>
      <div ref={boxRef} className="pal" data-field="26" role="dialog" aria-modal="true" aria-label={placeholder}>
        <div className="pal-q">
          <Icon name={prompt ? 'pen' : 'search'} />
          <input ref={input} value={query} placeholder={placeholder} role="combobox" aria-autocomplete="list"
            aria-controls={prompt ? undefined : `${prefix}-list`} aria-expanded={!prompt}
            aria-activedescendant={activeId} spellCheck={false} autoComplete="off"
            onChange={(e) => { setQuery(e.target.value); setActive(0); }} onKeyDown={onKeyDown} />
          <kbd>{prompt ? displayKey('Enter') : keyOf('palette')}</kbd>
        </div>
        {prompt ? null : (
          <div ref={list} className="pal-list" id={`${prefix}-list`} role="listbox" aria-label={placeholder}
            onScroll={(e) => setOffset(e.currentTarget.scrollTop)}>
            {rows.length === 0 ? <div className="pal-empty">No command matches.</div> : (
              <div role="none" style={{ paddingTop: first * ROW_PX, paddingBottom: (rows.length - end) * ROW_PX }}>
                {rows.slice(first, end).map((item, i) => {
                  const n = first + i;
                  return (
                    <div key={item.id} id={rowId(n)} role="option" aria-selected={n === shown}
                      aria-setsize={rows.length} aria-posinset={n + 1}
                      className={`res${n === shown ? ' on' : ''}${item.danger ? ' danger' : ''}`}
                      onMouseMove={() => { if (n !== shown) setActive(n); }}
                      onMouseDown={(e) => e.preventDefault()} onClick={() => choose(item)}>
                      <Icon name={item.icon} />
                      <span className="title">{item.title}</span>
                      {item.hint ? <kbd>{item.hint}</kbd> : null}
                    </div>
                  );
                })}
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

function giveFocusBack(el: HTMLElement | null): void {
  if (el?.isConnected) el.focus({ preventScroll: true });
}

function stop(e: ReactKeyboardEvent): void {
  e.preventDefault();
  e.stopPropagation();
}

/** A closed palette is not drawn again until it opens: its inputs are ignored meanwhile. */
export const CommandPalette = memo(CommandPaletteView, (before, after) => before.open === false && after.open === false);
