// The footer of key hints, and the page's one table of counted key uses.
import { useEffect, useMemo, useState } from 'react';
import { keysVersion } from '../../shared/commands/registry';
import { ipc } from '../../shared/ipc/client';
import { composer } from '../../shared/state/composer';
import { navigation } from '../../shared/state/navigation';
import { overlays } from '../../shared/state/overlays';
import { useStore } from '../../shared/store';
import { type HintContext, createHintUsage, hintContext, hintItem, rankHints } from './hints';

/** The counted key uses of this page: read from `hints.usage` once, written back at most every 2 s. */
export const hintUsage = createHintUsage({
  read: () => ipc.getSetting('hints.usage'),
  write: (usage) => ipc.setSetting('hints.usage', usage),
});

const searchFocused = (el: Element | null): boolean => el instanceof HTMLInputElement && el.closest('.query') !== null;

/** The context of the window now, for the key dispatcher. */
export function currentHintContext(): HintContext | null {
  const n = navigation.get();
  return hintContext({
    overlay: overlays.get() !== null,
    composer: composer.get() !== null,
    thread: n.opened,
    searchFocused: n.search !== null && searchFocused(document.activeElement),
  });
}

/** The context of the window, following the stores and the focus of the search input. */
export function useHintContext(): HintContext | null {
  const overlay = useStore(overlays, (o) => o !== null);
  const composing = useStore(composer, (c) => c !== null);
  const thread = useStore(navigation, (n) => n.opened);
  const searching = useStore(navigation, (n) => n.search !== null);
  const [inQuery, setInQuery] = useState(() => searchFocused(document.activeElement));
  useEffect(() => {
    const follow = () => setInQuery(searchFocused(document.activeElement));
    document.addEventListener('focusin', follow);
    document.addEventListener('focusout', follow);
    return () => {
      document.removeEventListener('focusin', follow);
      document.removeEventListener('focusout', follow);
    };
  }, []);
  return hintContext({ overlay, composer: composing, thread, searchFocused: searching && inQuery });
}

/** Four commands with their keys for the context; ranked again when the context changes. */
export function KeyHints({ context }: { context: HintContext | null }) {
  const [loaded, setLoaded] = useState(false);
  // Keys follow rebinding at each render; the ranking waits for the next change of context.
  useStore(keysVersion);
  useEffect(() => {
    let live = true;
    void hintUsage.load().then(() => { if (live) setLoaded(true); });
    return () => { live = false; };
  }, []);
  const ranked = useMemo(() => (loaded && context ? rankHints(context, hintUsage.table(), Date.now()) : []), [loaded, context]);
  return (
    <footer className="hints" aria-label="Keys for this view">
      {context ? ranked.map((id) => hintItem(id, context)).map((h) => (h ? <span key={h.id}><kbd>{h.key}</kbd> {h.label}</span> : null)) : null}
    </footer>
  );
}
