// Key caps show while the key behind Mod (Command, or Ctrl on a PC keyboard) is held alone for a
// moment, so the rail's and the tabs' shortcuts can be read off the window.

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

export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable === true;
}
