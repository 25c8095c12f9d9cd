import type { CoreEvent } from '../shared/ipc/types';

export type EventHandler = (event: CoreEvent) => void;

/** Delivers each event on a later task, so a caller sees a command's answer before its events. */
export class DemoEventBus {
  private handlers = new Set<EventHandler>();

  subscribe(handler: EventHandler): () => void {
    this.handlers.add(handler);
    return () => {
      this.handlers.delete(handler);
    };
  }

  emit(event: CoreEvent): void {
    setTimeout(() => {
      for (const h of [...this.handlers]) h(event);
    }, 0);
  }
}
