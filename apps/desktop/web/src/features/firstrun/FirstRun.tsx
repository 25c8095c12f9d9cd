// The first-run screen: add a Gmail account, or look around in sample mail.
import { useEffect, useRef, useState } from 'react';
import wordmarkOnDark from '../../assets/wordmark-on-dark.svg';
import wordmarkOnLight from '../../assets/wordmark-on-light.svg';
import { errorText } from '../../shared/format/errors';
import { ipc, openUrl } from '../../shared/ipc/client';
import { reloadAccounts, setAppState } from '../../shared/state/accounts';
import { startTutorial } from '../../shared/state/tutorial';

export function FirstRunScreen({ error, onSignIn, onSample }: { error: string | null; onSignIn(): void; onSample(): void }) {
  const main = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    main.current?.focus();
  }, []);
  return (
    <main className="first">
      <div>
        <picture>
          <source srcSet={wordmarkOnLight} media="(prefers-color-scheme: light)" />
          <img src={wordmarkOnDark} alt="Vorlane" />
        </picture>
        <h1>Think it. Done.</h1>
        <p>On this computer. Alpha release.</p>
        <div className="actions">
          <button ref={main} className="btn primary" type="button" onClick={onSignIn}>Add Gmail account</button>
          <button className="btn" type="button" onClick={onSample}>Try with sample mail.</button>
        </div>
        {error ? <p className="err" role="alert">{error}</p> : null}
      </div>
    </main>
  );
}

/** The screen with its two choices; `startError` tells why the accounts did not load, if they did not. */
export function FirstRun({ startError }: { startError: string | null }) {
  const [error, setError] = useState<string | null>(null);

  const trySample = async () => {
    try {
      await ipc.setSetting('sampleMail', true);
      const accs = await reloadAccounts();
      if (accs.length > 0) {
        setAppState('ready');
        startTutorial();
      } else {
        setError('Sample mail is loading. It appears here in a moment.');
      }
    } catch (e) {
      setError(`Sample mail did not load: ${errorText(e)}. Restart the app.`);
    }
  };

  const signIn = () => {
    ipc.beginSignIn()
      .then((url) => openUrl(url))
      .catch((e) => setError(`Sign-in did not start: ${errorText(e)}`));
  };

  return <FirstRunScreen error={error ?? startError} onSignIn={signIn} onSample={() => void trySample()} />;
}
