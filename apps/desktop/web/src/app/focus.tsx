// Where the keyboard focus goes in the window: where it was asked to go after each change, back
// to something useful when it was lost, and through the buttons with Tab.
import { type RefObject, useEffect, useLayoutEffect, useRef } from 'react';
import { detailsVersion } from '../shared/mail/loaded';
import { composer } from '../shared/state/composer';
import {
  checkFocus, clearFocusRequest, focusAsks, navigation, pendingFocusRequest, useCurrentModel,
} from '../shared/state/navigation';
import { overlays } from '../shared/state/overlays';
import { tutorial } from '../shared/state/tutorial';
import { useStore } from '../shared/store';
import { isShown, nextControl, tabbables } from '../shared/ui/focus';

export interface WindowElements {
  /** The element that holds the thread list. */
  listHost: RefObject<HTMLElement | null>;
  pane: RefObject<HTMLElement | null>;
}

const listElement = (w: WindowElements) => w.listHost.current?.querySelector<HTMLElement>('.list') ?? null;

/**
 * Renders nothing; after every change that may move or hide the focus, the focus goes where it was
 * asked to, and focus that was lost (on the body, or on an element the change hid) comes back to
 * the composer, the open thread or the list. Only a change that may hide the focused element asks
 * whether it is still shown, so that moving through the list forces no layout here.
 */
export function FocusKeeper({ elements }: { elements: WindowElements }) {
  const opened = useStore(navigation, (n) => n.opened);
  useStore(navigation);
  useStore(detailsVersion);
  useCurrentModel();
  const composing = useStore(composer, (c) => c !== null);
  const overlay = useStore(overlays);
  const asks = useStore(focusAsks);
  // The tutorial strip's button may hold the focus when the strip closes.
  const touring = useStore(tutorial, (t) => t.step !== null);
  const shownKey = `${opened}|${composing}|${overlay?.serial ?? ''}|${asks}|${touring}`;
  const lastShownKey = useRef('');

  useLayoutEffect(() => {
    if (overlay) return;
    const want = pendingFocusRequest();
    const active = document.activeElement;
    const changed = shownKey !== lastShownKey.current;
    lastShownKey.current = shownKey;
    const lost = !active || active === document.body || !active.isConnected || (changed && !isShown(active));
    if (!want && !lost) return;
    clearFocusRequest();
    const text = composing ? document.querySelector<HTMLElement>('.compose textarea') : null;
    const surface = opened ? elements.pane.current : listElement(elements);
    for (const el of [want === 'list' ? listElement(elements) : want === 'pane' ? elements.pane.current : null, text, surface]) {
      el?.focus({ preventScroll: true });
      if (el && document.activeElement === el) break;
    }
  });

  // A press on something that takes no focus (the header, a gap) leaves it on the body.
  useEffect(() => {
    const onFocusOut = () => setTimeout(() => {
      if (document.activeElement === document.body) checkFocus();
    }, 0);
    document.addEventListener('focusout', onFocusOut);
    return () => document.removeEventListener('focusout', onFocusOut);
  }, []);

  return null;
}

/**
 * Tab and Shift+Tab go through the buttons of the open thread and of the tutorial strip; past the
 * last one (and before the list or the pane) they are left to the split commands. Answers whether
 * the focus moved.
 */
export function tabThrough(elements: WindowElements, back: boolean): boolean {
  const { opened } = navigation.get();
  const pane = elements.pane.current;
  const order = [opened ? pane : listElement(elements), ...(opened ? tabbables(pane) : []),
    ...tabbables(document.querySelector('.tutor'))].filter((el): el is HTMLElement => el !== null);
  const next = nextControl(order, document.activeElement, back);
  next?.focus({ preventScroll: true });
  return next !== null;
}
