// The page root: starts the page, applies the reading settings, and shows the phase it is in.
import { useEffect, useLayoutEffect, useState } from 'react';
import { FirstRun } from '../features/firstrun';
import { ipc } from '../shared/ipc/client';
import { accounts } from '../shared/state/accounts';
import { settings } from '../shared/state/settings';
import { useStore } from '../shared/store';
import { applyReadingToDocument } from '../shared/format/readingFonts';
import { startPage } from './startup';
import { Window } from './Window';

export function App() {
  const appState = useStore(accounts, (a) => a.appState);
  const font = useStore(settings, (s) => s.readingFont);
  const size = useStore(settings, (s) => s.readingSize);
  const [startError, setStartError] = useState<string | null>(null);

  useEffect(() => startPage(setStartError), []);

  // The shell shows the window once the page has something to show: the first-run screen or the mail.
  useEffect(() => {
    if (appState !== 'loading') ipc.appReady();
  }, [appState]);

  useLayoutEffect(() => applyReadingToDocument({ font, size }), [font, size]);

  if (appState === 'loading') return <div className="blank" />;
  if (appState === 'first') return <FirstRun startError={startError} />;
  return <Window />;
}
