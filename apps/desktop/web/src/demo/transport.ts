// The transport to the in-page demo core, created at the first call so that a page that never
// calls pays nothing.
import { type Transport, openableUrl } from '../shared/ipc/client';
import { DemoEventBus } from './bus';
import { DemoCore } from './core';

export interface DemoTransport extends Transport {
  /** Whether the demo core exists yet. */
  coreCreated(): boolean;
}

export function createDemoTransport(): DemoTransport {
  const bus = new DemoEventBus();
  let core: DemoCore | null = null;
  const demo = () => (core ??= new DemoCore(undefined, bus));
  return {
    inShell: false,
    call: (name, args) => demo().call(name, args),
    listen: (handler) => Promise.resolve(bus.subscribe(handler)),
    openUrl(url) {
      // Links come from mail: never let one open a script or a local file in the page's name.
      if (openableUrl(url)) window.open(url, '_blank', 'noopener');
      return Promise.resolve();
    },
    chosenFiles: (files) => Promise.resolve(demo().choose(files)),
    coreCreated: () => core !== null,
  };
}
