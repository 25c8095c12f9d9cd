// Key caps show while the key behind Mod (Command, or Ctrl on a PC keyboard) is held alone for a
// moment, so the rail's and the tabs' shortcuts can be read off the window.
import { useEffect, useState } from 'react';
import { isTypingTarget } from '../../shared/ui/focus';

export const CAP_DELAY_MS = 250;

const MODIFIERS = new Set(['Meta', 'Shift', 'Alt', 'Control', 'CapsLock']);
const MOD_KEYS = new Set(['Meta', 'Control']);

export interface KeyCapTracker {
  keyDown(key: string, repeat: boolean, typing: boolean, digitChord: boolean): void;
  keyUp(key: string): void;
  cancel(): void;
}

export function createKeyCapTracker(
  show: (on: boolean) => void,
  setTimer: (fn: () => void, ms: number) => unknown,
  clearTimer: (handle: unknown) => void,
  delay = CAP_DELAY_MS,
): KeyCapTracker {
  let held = false;
  let interrupted = false;
  let shown = false;
  let timer: unknown = null;

  const set = (on: boolean) => {
    if (on !== shown) {
      shown = on;
      show(on);
    }
  };
  const stopTimer = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
  };
  const end = () => {
    stopTimer();
    held = false;
    interrupted = false;
    set(false);
  };

  return {
    keyDown(key, repeat, typing, digitChord) {
      if (MOD_KEYS.has(key)) {
        if (repeat || held || typing) return;
        held = true;
        interrupted = false;
        timer = setTimer(() => {
          timer = null;
          if (held && !interrupted) set(true);
        }, delay);
        return;
      }
      if (!held || MODIFIERS.has(key)) return;
      interrupted = true;
      if (shown) {
        if (!digitChord) set(false);
      } else {
        stopTimer();
      }
    },
    keyUp(key) {
      if (MOD_KEYS.has(key)) end();
    },
    cancel: end,
  };
}

/** Whether the event is Command (or Control) with a digit 1 to 9, with or without Shift. */
export function isDigitChord(e: KeyboardEvent): boolean {
  return (e.metaKey || e.ctrlKey) && !e.altKey && /^Digit[1-9]$/.test(e.code);
}

/** Whether the key caps show: tracked while `active` (the page is ready and no overlay is open). */
export function useCommandHoldCaps(active: boolean): boolean {
  const [caps, setCaps] = useState(false);
  useEffect(() => {
    if (!active) return;
    const tracker = createKeyCapTracker(setCaps, (fn, ms) => setTimeout(fn, ms), (h) => clearTimeout(h as ReturnType<typeof setTimeout>));
    const down = (e: KeyboardEvent) => tracker.keyDown(e.key, e.repeat, isTypingTarget(e.target), isDigitChord(e));
    const up = (e: KeyboardEvent) => tracker.keyUp(e.key);
    // A mouse press ends the hold too: Ctrl held for a click selects rows, and must not dim the window.
    const cancel = () => tracker.cancel();
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', cancel);
    window.addEventListener('mousedown', cancel, true);
    return () => {
      tracker.cancel();
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', cancel);
      window.removeEventListener('mousedown', cancel, true);
    };
  }, [active]);
  return caps;
}
