// The query bar that stands in the header in place of the split tabs while a search is shown.
import { type KeyboardEvent, useEffect, useReducer, useRef } from 'react';
import { runCommand } from '../../shared/commands/features';
import { keyOf, keysVersion } from '../../shared/commands/registry';
import { focusList, navigation } from '../../shared/state/navigation';
import { queryFocusAsks, runSearch, searchGmail } from '../../shared/state/search';
import { useStore } from '../../shared/store';

export function QueryBar() {
  const search = useStore(navigation, (n) => n.search);
  const asks = useStore(queryFocusAsks);
  useStore(keysVersion);
  const input = useRef<HTMLInputElement | null>(null);
  const [, tick] = useReducer((n: number) => n + 1, 0);
  const model = search?.model;
  useEffect(() => model?.subscribe(tick), [model]);
  // Focused once shown, and whenever the search command asks again; a titled search leaves the
  // focus in the list, where its command put it.
  const titled = search?.title !== undefined;
  useEffect(() => {
    if (!titled) input.current?.focus({ preventScroll: true });
  }, [asks, titled]);
  if (!search || !model) return null;

  const trimmed = search.query.trim();
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' && e.key !== 'ArrowDown') return;
    e.preventDefault();
    if (e.key === 'Enter' && trimmed !== '' && model.rows.length === 0) searchGmail();
    else focusList();
  };
  return (
    <div className="query">
      <svg className="ic" viewBox="0 0 16 16" aria-hidden="true">
        <circle cx="7" cy="7" r="4.5" />
        <path d="m10.5 10.5 3.5 3.5" />
      </svg>
      <input ref={input} aria-label="Search" placeholder="Search. from: subject: has:attachment is:unread"
        value={search.query} readOnly={titled} spellCheck={false} autoComplete="off"
        onChange={(e) => runSearch(e.target.value)} onKeyDown={onKeyDown} />
      {search.corrected ? <span className="muted fix">{`Showing results for ${search.corrected}.`}</span> : null}
      {trimmed !== '' ? <span className="muted found">{`${model.count()} found.`}</span> : null}
      {trimmed !== '' && !titled
        ? (
          <button type="button" className="btn" tabIndex={-1} onMouseDown={(e) => e.preventDefault()}
            onClick={() => runCommand('search-gmail')}>
            Search all mail on Gmail <kbd>{keyOf('search-gmail')}</kbd>
          </button>
        )
        : null}
    </div>
  );
}
