import { useEffect, useRef } from 'react';
import wordmarkOnDark from '../assets/wordmark-on-dark.svg';
import wordmarkOnLight from '../assets/wordmark-on-light.svg';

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
