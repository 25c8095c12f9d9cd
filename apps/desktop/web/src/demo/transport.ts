// The transport to the in-page demo core, created at the first call so that a page that never
// calls pays nothing.
import { type Transport, openableUrl } from '../shared/ipc/client';
import { DemoEventBus } from './bus';
import { DemoCore } from './core';

export interface DemoTransport extends Transport {
  /** Whether the demo core exists yet. */
  coreCreated(): boolean;
}

/** The calls begun and answered: browser tests wait for the page to have none pending (`__vlDemoCalls`). */
export interface DemoCalls {
  begun: number;
  answered: number;
}

export function createDemoTransport(): DemoTransport {
  const bus = new DemoEventBus();
  let core: DemoCore | null = null;
  const demo = () => (core ??= new DemoCore(undefined, bus));
  const calls: DemoCalls = { begun: 0, answered: 0 };
  if (typeof window !== 'undefined') (window as unknown as { __vlDemoCalls: DemoCalls }).__vlDemoCalls = calls;
  return {
    inShell: false,
    call(name, args) {
      calls.begun++;
      return demo().call(name, args).finally(() => { calls.answered++; });
    },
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
