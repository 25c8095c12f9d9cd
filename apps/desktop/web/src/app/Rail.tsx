// The rail: the views and the tools, each a command.
import type { MouseEvent as ReactMouseEvent } from 'react';
import { runCommand } from '../shared/commands/features';
import { capKey, commandById, keyOf, keysVersion } from '../shared/commands/registry';
import { navigation } from '../shared/state/navigation';
import { useStore } from '../shared/store';
import { Icon } from '../shared/ui/Icon';
import { SyncRing } from '../features/sync';

const GROUPS = [['go-inbox', 'go-drafts', 'go-sent', 'go-snoozed'], ['go-label', 'search'], ['help', 'settings']];

// Clicks on the rail leave the keyboard focus where it is (in the list, mostly).
const keepFocus = (e: ReactMouseEvent) => e.preventDefault();

export function Rail() {
  useStore(keysVersion);
  const view = useStore(navigation, (n) => n.view);
  const searching = useStore(navigation, (n) => n.search !== null);
  const viewTool = view.kind === 'split' ? 'inbox' : view.kind;

  const button = (id: string) => {
    const c = commandById(id)!;
    const key = keyOf(id);
    const cap = capKey(id);
    return (
      <button
        key={id}
        type="button"
        className="tool"
        tabIndex={-1}
        aria-label={c.title}
        title={key ? `${c.title}  ${key}` : c.title}
        aria-current={!searching && viewTool === id.replace(/^go-/, '') ? 'page' : undefined}
        onMouseDown={keepFocus}
        onClick={() => runCommand(id)}
      >
        <Icon name={c.icon ?? ''} />
        {cap ? <kbd className="cap">{cap}</kbd> : null}
      </button>
    );
  };

  return (
    <nav className="rail" aria-label="Views and tools">
      {GROUPS.map((g, i) => {
        const last = i === GROUPS.length - 1;
        const seg = <div key={i} className={`seg${last ? ' end' : ''}`}>{g.map(button)}</div>;
        return last ? [<SyncRing key="ring" />, seg] : seg;
      })}
    </nav>
  );
}
