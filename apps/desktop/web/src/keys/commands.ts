// What the root plugs in from the keyboard system: dispatch, the command runner and key texts.

import { useEffect, useRef } from 'react';
import type { RootApi } from '../app/rootApi';
import { type RunContext, runCommand as runOne, useKeyDispatch } from './dispatch';
import { assembleHandlers } from './handlers';
import { type IconName, type Keymap, applyKeymap, commandById, displayKey, sanitizeKeymap } from './registry';

function context(root: RootApi): RunContext {
  return { handlers: assembleHandlers(root) };
}

/** Runs a command by id, as a key, a click or the palette does. */
export function runCommand(root: RootApi, id: string, start: number = performance.now()): void {
  const c = commandById(id);
  if (!c) return;
  root.noteCommandRun(id); // the tutorial moves on first
  runOne(c, context(root), start);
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

  // Focus comes back to the page when an overlay closes and nothing holds it.
  useEffect(() => {
    const r = latest.current;
    if (!ready || r.overlay) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const text = r.composerInit ? document.querySelector<HTMLElement>('.compose textarea') : null;
    if (text) text.focus();
    else r.focusList();
  }, [ready, root.overlay, root.composerInit, root.opened, root.search]);

  useEffect(() => {
    if (ready && !latest.current.search) latest.current.focusList();
  }, [ready]);
}

export function keyHint(id: string): string | null {
  const k = commandById(id)?.keys[0];
  return k === undefined ? null : displayKey(k);
}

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
