// The page's entry: it reaches the native core through the desktop shell's bridge when the shell
// injected one, and the in-page demo core anywhere else.
import './theme.css';
import { mountPage } from './app';
import { createDemoTransport } from './demo/transport';
import { installTransport } from './shared/ipc/client';
import { DRAG_ATTRIBUTE, shellBridge, shellTransport } from './shared/ipc/shell';

const bridge = shellBridge();
installTransport(bridge ? shellTransport(bridge) : createDemoTransport());

// A press on the drag strip moves the window (inside the shell only).
document.addEventListener('mousedown', (e) => {
  const target = e.target as Element | null;
  if (e.button === 0 && target?.closest?.(`[${DRAG_ATTRIBUTE}]`)) bridge?.startDrag();
});

mountPage(document.getElementById('root')!);
