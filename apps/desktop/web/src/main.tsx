// The page's entry: it reaches the native core through the desktop shell's bridge when the shell
// injected one, and the in-page demo core anywhere else. The demo core is a chunk of its own, loaded
// only outside the shell, so the shell's page does not parse it before its first paint.
import './theme.css';
import { mountPage } from './app';
import { installTransport } from './shared/ipc/client';
import { DRAG_ATTRIBUTE, shellBridge, shellTransport } from './shared/ipc/shell';

const root = document.getElementById('root')!;
const bridge = shellBridge();
if (bridge) {
  installTransport(shellTransport(bridge));
  mountPage(root);
} else {
  void import('./demo/transport').then(({ createDemoTransport }) => {
    installTransport(createDemoTransport());
    mountPage(root);
  });
}

// A press on the drag strip moves the window (inside the shell only).
document.addEventListener('mousedown', (e) => {
  const target = e.target as Element | null;
  if (e.button === 0 && target?.closest?.(`[${DRAG_ATTRIBUTE}]`)) bridge?.startDrag();
});
