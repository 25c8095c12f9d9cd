// The composer: a new message, a reply or a forward, written in the reading pane's place.
import type { Feature } from '../../shared/commands/features';
import { accounts } from '../../shared/state/accounts';
import { composer } from '../../shared/state/composer';
import { showError } from '../../shared/state/notices';
import { useStore } from '../../shared/store';
import { composerCommands, pickSnippet } from './commands';
import { Composer } from './Composer';

export const composerFeature: Feature = { name: 'composer', commands: composerCommands };

/** The open composer; each opening makes a new one. */
export function ComposerPane() {
  const init = useStore(composer);
  const list = useStore(accounts, (a) => a.accounts);
  if (!init) return null;
  return <Composer key={init.n} init={init} accounts={list} onSnippetTrigger={pickSnippet} onError={showError} />;
}
