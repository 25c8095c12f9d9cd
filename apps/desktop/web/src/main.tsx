import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme.css';
import { App } from './App';
import { DRAG_ATTRIBUTE, shellBridge } from './ipc/shell';

// A press on the drag strip moves the window (inside the shell only).
document.addEventListener('mousedown', (e) => {
  const target = e.target as Element | null;
  if (e.button === 0 && target?.closest?.(`[${DRAG_ATTRIBUTE}]`)) shellBridge()?.startDrag();
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
