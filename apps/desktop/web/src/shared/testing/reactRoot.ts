// A React root in a fresh element for component tests under jsdom: made before each test, unmounted
// and removed after it, so no test sees another's tree.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  host: HTMLElement;
  root: Root;
  /** Unmounts the tree and gives the same element a new root, as a page that closes and reopens a piece. */
  remount(): void;
}

/** Registers the root's setup and teardown in the calling file or describe block; read its fields in tests. */
export function testRoot(): TestRoot {
  const t = {} as TestRoot;
  t.remount = () => {
    act(() => t.root.unmount());
    t.root = createRoot(t.host);
  };
  beforeEach(() => {
    t.host = document.createElement('div');
    document.body.append(t.host);
    t.root = createRoot(t.host);
  });
  afterEach(() => {
    act(() => t.root.unmount());
    t.host.remove();
  });
  return t;
}
