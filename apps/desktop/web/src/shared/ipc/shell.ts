// The page side of the desktop shell. The shell injects `window.__VL_SHELL__` before any page
// script runs (see SHELL.md); its presence is what tells the page it runs inside the shell.
import type { KeyPress, Transport } from './client';
import type { CoreEvent } from './types';

export interface ShellBridge {
  /** Runs a named IPC command; resolves with its JSON result or rejects with the error text. */
  call(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named event; resolves with the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Hands a mailto:, tel:, http:// or https:// URL to the system's default application. */
  openUrl(url: string): Promise<void>;
  /** Starts a window drag with the mouse button that is down. */
  startDrag(): void;
  /** The display's OpenGL renderer ("" for none): the page's own WebGL names no real one. */
  glRenderer?: string;
}

declare global {
  interface Window {
    __VL_SHELL__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | null {
  if (typeof window === 'undefined') return null;
  const s = window.__VL_SHELL__;
  return s && typeof s.call === 'function' ? s : null;
}

/** The transport that reaches the native core through the bridge. */
export function shellTransport(bridge: ShellBridge): Transport {
  return {
    inShell: true,
    call: (name, args) => bridge.call(name, args),
    listen: (handler) => bridge.listen('core-event', (payload) => handler(payload as CoreEvent)),
    openUrl: (url) => bridge.openUrl(url),
    listenUnhandledKeys: (handler) => bridge.listen('keydown', (payload) => handler(payload as KeyPress)),
    listenFilesDropped: (handler) => bridge.listen('files-dropped', handler),
    chooseFiles: () => bridge.call('choose_files', {}),
  };
}

/** The attribute that marks the window's drag strip. */
export const DRAG_ATTRIBUTE = 'data-vl-drag-region';
