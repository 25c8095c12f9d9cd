// The modal frame every sheet shares: focus in and back, Escape or ⌘K closes, keys stay inside.

import { type ReactNode, useEffect, useRef } from 'react';

export function SheetFrame({ title, onClose, children }: { title: string; onClose(): void; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>('button, input');
    (first ?? panel.current)?.focus();
    return () => { before?.focus?.(); };
  }, []);
  return (
    <div className="sheet-host" onMouseDown={e => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={panel} className="sheet" role="dialog" aria-modal="true" aria-labelledby="sheet-title"
        tabIndex={-1}
        onKeyDown={e => {
          if (e.key === 'Escape' || (e.key === 'k' && (e.metaKey || e.ctrlKey))) {
            e.preventDefault();
            onClose();
          }
          e.stopPropagation();
        }}>
        <h2 id="sheet-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
