// What the root plugs in from the keyboard system: dispatch, the command runner and key texts.

import { useEffect, useRef } from 'react';
import type { RootApi } from '../app/rootApi';
import { hasOverlay } from '../sheets/Overlays';
import { runCommand as runOne, useKeyDispatch } from './dispatch';
import { assembleHandlers, commandWorks as works } from './handlers';
import { type IconName, type Keymap, applyKeymap, commandById, displayKey, keyOf, sanitizeKeymap } from './registry';

/** Whether the command does anything yet (its handler and the overlay it opens are built). */
export function commandWorks(root: RootApi, id: string): boolean {
  const c = commandById(id);
  return !!c && works(c, assembleHandlers(root), hasOverlay);
}

/** Runs a command by id, as a key, a click or the palette does; one that does nothing yet is not run. */
export function runCommand(root: RootApi, id: string, start: number = performance.now()): void {
  const c = commandById(id);
  if (!c) return;
  const handlers = assembleHandlers(root);
  if (!works(c, handlers, hasOverlay)) return;
  root.noteCommandRun(id); // the tutorial moves on first
  runOne(c, { handlers }, start);
}

/** How the key hints count the commands run by key, in the context they were shown in. */
export interface HintHooks {
  context(root: RootApi): string | null;
  record(context: string, commandId: string): void;
}
let hintHooks: HintHooks | null = null;
export function setHintHooks(h: HintHooks | null): void {
  hintHooks = h;
}

export function useCommands(root: RootApi): void {
  const ready = root.appState === 'ready';
  useKeyDispatch(ready, {
    overlayOpen: () => root.overlay !== null,
    closeOverlay: () => root.closeOverlay(),
    run: (c, t) => runCommand(root, c.id, t),
    hintContext: () => hintHooks?.context(root) ?? null,
    recordHintUse: (ctx, id) => hintHooks?.record(ctx, id),
  });
  const latest = useRef(root);
  latest.current = root;

  useEffect(() => {
    if (ready && !latest.current.search) latest.current.focusList();
  }, [ready]);
}

export const keyHint = keyOf;

const RAIL = [['go-inbox', 'go-drafts', 'go-sent', 'go-snoozed'], ['go-label', 'search'], ['help', 'settings']];

export function railGroups(): { id: string; title: string; icon: IconName | string }[][] {
  return RAIL.map(g => g.map(id => {
    const c = commandById(id)!;
    return { id, title: c.title, icon: c.icon ?? '' };
  }));
}

export function capKey(id: string): string | null {
  const k = commandById(id)?.keys.find(x => /^Mod\+Shift\+[0-9]$/.test(x));
  return k ? displayKey(k) : null;
}

/** Cleans and applies a stored keymap; throws, leaving the defaults, when its keys clash. */
export function applyStoredKeymap(value: unknown): Keymap {
  const overrides = sanitizeKeymap(value);
  applyKeymap(overrides);
  return overrides;
}
