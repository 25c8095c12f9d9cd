// A small external store: one immutable value, replaced as a whole, read by React through
// `useStore` (useSyncExternalStore), so a component renders again only when what it reads changes.
//
//   const counter = createStore({ n: 0 });
//   counter.update((s) => ({ n: s.n + 1 }));
//   const n = useStore(counter, (s) => s.n);   // in a component
import { useSyncExternalStore } from 'react';

export interface Store<T> {
  get(): T;
  /** Replaces the value; listeners run only when it is another object. */
  set(next: T): void;
  update(change: (current: T) => T): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const set = (next: T) => {
    if (Object.is(next, value)) return;
    value = next;
    for (const l of [...listeners]) l();
  };
  return {
    get: () => value,
    set,
    update: (change) => set(change(value)),
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/**
 * Reads a store in a component. `select` must answer a part of the value (or a primitive made from
 * it), never a new object, or React would see a change at every read.
 */
export function useStore<T, S = T>(store: Store<T>, select: (value: T) => S = (v) => v as unknown as S): S {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
