// The window key-down dispatcher: keys and sequences to commands.

import { useEffect, useRef } from 'react';
import {
  type Command, bindings, firesWhileTyping, keyFromEvent, prefixKeys,
} from '../../shared/commands/registry';
import type { HintContext } from './hints';

export const SEQUENCE_MS = 1500;

export function isTypingField(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.isContentEditable || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
}

export interface DispatchOptions {
  overlayOpen(): boolean;
  closeOverlay(): void;
  run(c: Command, start: number): void;
  /** The footer's context now; each command run from a key while there is one counts as a use there. */
  hintContext?(): HintContext | null;
  recordHintUse?(context: HintContext, id: string): void;
}

/** Installs the dispatcher on the window; answers the function that removes it. */
export function installDispatcher(win: Window, opts: DispatchOptions): () => void {
  let pending: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clearPending = () => {
    pending = null;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const onKey = (e: KeyboardEvent) => {
    if (opts.overlayOpen()) {
      if (e.key === 'Escape' && !e.defaultPrevented) opts.closeOverlay();
      return;
    }
    if (e.isComposing || e.keyCode === 229 || e.defaultPrevented) return;
    const key = keyFromEvent(e);
    if (key === null) return;
    const target = e.target;
    if ((key === 'Enter' || key === 'Space') && target instanceof HTMLElement &&
      target.tagName === 'BUTTON') return;
    const typing = isTypingField(target);
    let lookup = key;
    if (pending !== null && !typing) {
      lookup = `${pending} ${key}`;
      clearPending();
    } else if (!typing && prefixKeys.has(key) && !bindings.has(key)) {
      clearPending();
      pending = key;
      timer = setTimeout(clearPending, SEQUENCE_MS);
      e.preventDefault();
      return;
    }
    const c = bindings.get(lookup);
    if (!c || (typing && !firesWhileTyping(lookup, c))) return;
    e.preventDefault();
    const context = opts.hintContext?.() ?? null;
    if (context !== null) opts.recordHintUse?.(context, c.id);
    // Not e.timeStamp: WebKit's key events carry one that is not on performance.now()'s clock (about 24 ms
    // ahead here), which made every figure of the latency sheet that much too fast; the handler runs within
    // a millisecond of the key reaching the window.
    opts.run(c, performance.now());
  };

  win.addEventListener('keydown', onKey);
  return () => {
    win.removeEventListener('keydown', onKey);
    clearPending();
  };
}

/** Keeps the dispatcher installed while `active`, always reading the latest options. */
export function useKeyDispatch(active: boolean, opts: DispatchOptions): void {
  const ref = useRef(opts);
  ref.current = opts;
  useEffect(() => {
    if (!active) return;
    return installDispatcher(window, {
      overlayOpen: () => ref.current.overlayOpen(),
      closeOverlay: () => ref.current.closeOverlay(),
      run: (c, t) => ref.current.run(c, t),
      hintContext: () => ref.current.hintContext?.() ?? null,
      recordHintUse: (ctx, id) => ref.current.recordHintUse?.(ctx, id),
    });
  }, [active]);
}
