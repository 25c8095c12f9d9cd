// The one way a feature plugs into the page. A `Feature` names the command operations it carries
// out, the overlays it draws and the tabs it adds to the settings sheet; the page's composition
// installs the list once, and the command runner, the overlay host and the settings sheet read it.
//
//   export const latencyFeature: Feature = { name: 'latency', overlays: { latency: LatencySheet } };
//
//   installFeatures([listFeature, readingFeature, latencyFeature]);
//   commandWorks('latency');           // true: its sheet is built
//   runCommand('latency');             // opens it, as its key, a rail button or the palette does
import type { ComponentType } from 'react';
import { captureLatency } from './latency';
import type { OverlayKind, OverlayOf } from './overlay';
import { type Command, type CommandHandlers, type SheetKind, commandById } from './registry';

/** A tab of the settings sheet. */
export interface SettingsTab {
  id: string;
  title: string;
  Panel: ComponentType;
}

export interface Feature {
  readonly name: string;
  /**
   * The command operations the feature carries out. `all` reaches every installed feature's
   * operations at call time; an operation that no feature supplies does nothing. When two features
   * supply one, the later in the list wins.
   */
  commands?(all: CommandHandlers): Partial<CommandHandlers>;
  /** The overlays it draws, by kind; the window opens no other kind. */
  overlays?: { [K in OverlayKind]?: ComponentType<{ overlay: OverlayOf<K> }> };
  /** Its tabs of the settings sheet, in order. */
  settingsTabs?: readonly SettingsTab[];
}

const noop = () => {};

/** The command operations of `list`, reaching each other through the answered object. */
export function assembleHandlers(list: readonly Feature[]): CommandHandlers {
  const own = {} as CommandHandlers;
  const all = new Proxy(own, { get: (t, k) => (t as unknown as Record<string | symbol, unknown>)[k] ?? noop });
  for (const f of list) Object.assign(own, f.commands?.(all));
  return all;
}

let installed: readonly Feature[] = [];
let handlers = assembleHandlers([]);

/** Makes `list` the page's features; the composition calls it once, before the first render. */
export function installFeatures(list: readonly Feature[]): void {
  installed = list;
  handlers = assembleHandlers(list);
}

/** The component that draws overlays of that kind, or undefined when none is built. */
export function overlayView<K extends OverlayKind>(kind: K): ComponentType<{ overlay: OverlayOf<K> }> | undefined {
  for (let i = installed.length - 1; i >= 0; i--) {
    const c = installed[i].overlays?.[kind];
    if (c) return c as ComponentType<{ overlay: OverlayOf<K> }>;
  }
  return undefined;
}

export function overlayBuilt(kind: OverlayKind): boolean {
  return overlayView(kind) !== undefined;
}

export function settingsTabs(): SettingsTab[] {
  return installed.flatMap(f => f.settingsTabs ?? []);
}

/** The overlay each operation that opens one opens, from the argument its command passes. */
const OPENS: Partial<Record<keyof CommandHandlers, (arg: unknown) => OverlayKind>> = {
  palette: () => 'palette',
  sheet: kind => kind as SheetKind,
  pickLabelView: () => 'pick',
  pickSplit: () => 'pick',
  pickSnooze: () => 'pick',
  pickLabel: () => 'pick',
  pickSnippet: () => 'pick',
  newSplit: () => 'prompt',
  renameSplit: () => 'prompt',
  deleteSplit: () => 'pick',
};

/** Whether a command does anything yet: some feature supplies its operation, and the overlay it opens is built. */
export function worksWith(c: Command, ops: CommandHandlers, built: (kind: OverlayKind) => boolean): boolean {
  let name = '';
  let arg: unknown;
  c.run(new Proxy({} as CommandHandlers, { get: (_, k) => (a: unknown) => { name = String(k); arg = a; } }));
  if (!(name in ops)) return false;
  const opens = OPENS[name as keyof CommandHandlers];
  return !opens || built(opens(arg));
}

/** A command operation, when some installed feature supplies it; null otherwise. */
export function suppliedHandler<K extends keyof CommandHandlers>(name: K): CommandHandlers[K] | null {
  return name in handlers ? handlers[name] : null;
}

/** Whether running the command would do anything yet. */
export function commandWorks(id: string): boolean {
  const c = commandById(id);
  return !!c && worksWith(c, handlers, overlayBuilt);
}

const ranListeners = new Set<(commandId: string) => void>();

/** Hears every command run, before it runs (the key tutorial moves on). */
export function onCommandRun(listener: (commandId: string) => void): () => void {
  ranListeners.add(listener);
  return () => {
    ranListeners.delete(listener);
  };
}

/**
 * Runs a command by id, as a key, a click or the palette does; one that does nothing yet is not
 * run. The time from `start` to the painted answer is measured.
 */
export function runCommand(id: string, start: number = performance.now()): void {
  const c = commandById(id);
  if (!c || !worksWith(c, handlers, overlayBuilt)) return;
  for (const l of [...ranListeners]) l(id);
  c.run(handlers);
  captureLatency(c.id, start);
}
