// The modal frame every sheet shares: focus in, kept inside and back, Escape or Ctrl+K closes, keys
// stay inside.

import { type ReactNode, useLayoutEffect, useRef } from 'react';
import { nextControl, tabbables } from './focus';

export function SheetFrame({ title, onClose, children }: { title: string; onClose(): void; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  // In the commit itself: the window behind turns inert at once, and soon after its focused
  // element would have let the focus go.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>('button, input');
    (first ?? panel.current)?.focus();
    return () => { before?.focus?.(); };
  }, []);
  return (
    <div className="sheet-host" onMouseDown={e => {
      if (e.target !== e.currentTarget) return;
      e.preventDefault(); // the press must not move the focus to the page's body
      onClose();
    }}>
      <div ref={panel} className="sheet" role="dialog" aria-modal="true" aria-labelledby="sheet-title"
        tabIndex={-1}
        onKeyDown={e => {
          if (e.key === 'Escape' || (e.key === 'k' && (e.metaKey || e.ctrlKey))) {
            e.preventDefault();
            onClose();
          } else if (e.key === 'Tab' && !e.ctrlKey && !e.metaKey && !e.altKey) {
            // The page behind is inert: Tab goes round the sheet's own controls.
            e.preventDefault();
            const ring = tabbables(panel.current);
            (nextControl(ring, document.activeElement, e.shiftKey) ?? ring[e.shiftKey ? ring.length - 1 : 0])?.focus();
          }
          e.stopPropagation();
        }}>
        <h2 id="sheet-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
