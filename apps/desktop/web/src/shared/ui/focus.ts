// Keyboard focus helpers: what is shown, what Tab reaches, and which control comes next.

/** Whether an element is in the document and drawn (not under display none or visibility hidden). */
export function isShown(el: Element): boolean {
  return el.isConnected && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

/** The controls Tab reaches inside the given elements, in document order (message frames excluded). */
export function tabbables(...within: (Element | null | undefined)[]): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (const box of within) {
    if (!box) continue;
    for (const el of box.querySelectorAll<HTMLElement>(FOCUSABLE)) {
      if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled || el.closest('[inert]') || !isShown(el)) continue;
      out.push(el);
    }
  }
  return out;
}

/**
 * The control after `from` in `order` (before it when `back`), or null past the end. `from` need
 * not be in `order`: the pane itself comes before the buttons inside it.
 */
export function nextControl(order: HTMLElement[], from: Element | null, back: boolean): HTMLElement | null {
  const follows = (el: HTMLElement) => !!from && !!(from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (!back) return order.find((el) => el !== from && follows(el)) ?? null;
  const before = order.filter((el) => el !== from && !follows(el));
  return before[before.length - 1] ?? null;
}

/** Whether keys pressed on the target go into it: an input, a text area, a select or an editable element. */
export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable === true;
}
