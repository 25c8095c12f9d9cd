// The window of the ready page: the rail, the header with the status line and the split tabs, the
// list and the reading pane, then the overlay, the tutorial strip and the toast.
import { type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, useEffect, useMemo, useRef } from 'react';
import { ComposerPane } from '../features/composer';
import {
  KeyHints, TutorialStrip, currentHintContext, hintUsage, useCommandHoldCaps, useHintContext, useKeyDispatch,
} from '../features/keys';
import { ListPane, ViewTabs } from '../features/list';
import { PaletteHost, paletteVeiled } from '../features/palette';
import { ReadingView } from '../features/reading';
import { QueryBar } from '../features/search';
import { FirstSyncBanner } from '../features/sync';
import { runCommand } from '../shared/commands/features';
import { keyFromEvent } from '../shared/commands/registry';
import { statusLine } from '../shared/format/status';
import { accounts } from '../shared/state/accounts';
import { composer } from '../shared/state/composer';
import { focusList, navigation, useFocusFollowsModel, useViewTitle } from '../shared/state/navigation';
import { closeOverlay, overlays } from '../shared/state/overlays';
import { useStore } from '../shared/store';
import { settings } from '../shared/state/settings';
import { sync } from '../shared/state/sync';
import { isTypingTarget } from '../shared/ui/focus';
import { Icon } from '../shared/ui/Icon';
import { ToastHost } from './ToastHost';
import { FocusKeeper, type WindowElements, tabThrough } from './focus';
import { OverlayHost } from './OverlayHost';
import { Rail } from './Rail';

// Clicks on the header's buttons leave the keyboard focus where it is (in the list, mostly).
const keepFocus = (e: ReactMouseEvent) => e.preventDefault();

function useStatusLine(): string {
  const list = useStore(accounts, (a) => a.accounts);
  const scope = useStore(navigation, (n) => n.scope);
  const selected = useStore(navigation, (n) => n.selection.size);
  const text = useStore(sync, (s) => s.text);
  return statusLine(list, scope, selected, text);
}

export function Window() {
  const overlayOpen = useStore(overlays, (o) => o !== null);
  // The window behind turns dim and inert as an overlay opens; behind the palette, a frame after it
  // shows (its keys and the mouse are the palette's meanwhile).
  const palette = useStore(overlays, (o) => o?.kind === 'palette');
  const veiled = useStore(paletteVeiled);
  const dim = overlayOpen && (!palette || veiled);
  const opened = useStore(navigation, (n) => n.opened);
  const composing = useStore(composer, (c) => c !== null);
  const searching = useStore(navigation, (n) => n.search !== null);
  const title = useViewTitle();
  const status = useStatusLine();
  const caps = useCommandHoldCaps(!overlayOpen);
  const hintsShown = useStore(settings, (s) => s.hints);
  const hintContext = useHintContext();
  const listHost = useRef<HTMLElement | null>(null);
  const pane = useRef<HTMLElement | null>(null);
  const elements: WindowElements = useMemo(() => ({ listHost, pane }), []);
  const onTab = useMemo(() => (back: boolean) => tabThrough(elements, back), [elements]);

  useKeyDispatch(true, {
    overlayOpen: () => overlays.get() !== null,
    closeOverlay,
    run: (c, t) => runCommand(c.id, t),
    hintContext: currentHintContext,
    recordHintUse: hintUsage.record,
  });
  useFocusFollowsModel();
  useEffect(() => {
    if (!navigation.get().search) focusList();
  }, []);

  const onAppKeyDown = (e: ReactKeyboardEvent) => {
    const key = keyFromEvent(e.nativeEvent);
    if (key !== 'Tab' && key !== 'Shift+Tab') return;
    if (composer.get() !== null || isTypingTarget(e.target)) return;
    if (onTab(key === 'Shift+Tab')) e.preventDefault();
  };

  return (
    <>
      <div className={`app${dim ? ' dim' : ''}${caps ? ' cmd' : ''}`} aria-hidden={dim ? true : undefined}
        inert={dim ? true : undefined} onKeyDown={onAppKeyDown}>
        <Rail />
        <header className="top">
          <div className="bar">
            <span className="app-name">Vorlane</span>
            <span className="status">{status}</span>
            <button type="button" className="tool" tabIndex={-1} aria-label="New message" onMouseDown={keepFocus}
              onClick={() => runCommand('compose')}>
              <Icon name="pen" />
            </button>
          </div>
          <div className="nav">
            {searching ? <QueryBar /> : <ViewTabs />}
          </div>
        </header>
        <FirstSyncBanner />
        <main className={`panes${opened || composing ? ' opened' : ''}`} ref={listHost}>
          <h1 className="vh">{title}</h1>
          <ListPane />
          <section className="pane" tabIndex={-1} aria-label="Reading view" ref={(el) => { pane.current = el; }}>
            {composing ? <ComposerPane /> : <ReadingView paneRef={pane} />}
          </section>
        </main>
        {hintsShown ? <KeyHints context={hintContext} /> : null}
      </div>
      <PaletteHost />
      <OverlayHost />
      <TutorialStrip onTab={onTab} />
      <ToastHost />
      <FocusKeeper elements={elements} />
    </>
  );
}
