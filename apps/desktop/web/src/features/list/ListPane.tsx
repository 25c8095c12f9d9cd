// The window's thread list and split tabs, as the stores say.
import { useEffect, useMemo, useState } from 'react';
import { runCommand } from '../../shared/commands/features';
import { displayKey } from '../../shared/commands/registry';
import { ipc } from '../../shared/ipc/client';
import type { View } from '../../shared/ipc/types';
import { mailChanges } from '../../shared/mail/loaded';
import { accounts } from '../../shared/state/accounts';
import {
  focusList, goToView, navigation, rangeSelect, setFocus, toggleSelect, useCurrentModel, useViewTitle,
} from '../../shared/state/navigation';
import { settings } from '../../shared/state/settings';
import { useStore } from '../../shared/store';
import { accountHints } from './groups';
import { SplitTabs } from './SplitTabs';
import { ThreadList } from './ThreadList';

const DAY_MS = 86_400_000;
const NO_MARKS: ReadonlyMap<number, string> = new Map();
const NO_HIGHLIGHTS: ReadonlyMap<number, string> = new Map();

export function ListPane() {
  const model = useCurrentModel();
  const focus = useStore(navigation, (n) => n.focus);
  const selection = useStore(navigation, (n) => n.selection);
  // The parts of a search the rows show: its query changes at every keystroke, they do not.
  const searching = useStore(navigation, (n) => n.search !== null);
  const marks = useStore(navigation, (n) => n.search?.marks ?? NO_MARKS);
  const highlights = useStore(navigation, (n) => n.search?.highlights ?? NO_HIGHLIGHTS);
  const scope = useStore(navigation, (n) => n.scope);
  const list = useStore(accounts, (a) => a.accounts);
  const compact = useStore(settings, (s) => s.density === 'compact');
  const bodyDays = useStore(settings, (s) => s.bodyDays);
  const title = useViewTitle();
  const hints = useMemo(() => (scope === null ? accountHints(list) : new Map<number, string>()), [list, scope]);
  // Worked out when the window changes, so that the list does not render again at every change.
  const bodySince = useMemo(() => (bodyDays === 0 ? 0 : Date.now() - bodyDays * DAY_MS), [bodyDays]);
  return (
    <ThreadList
      model={model}
      focus={focus}
      selection={selection}
      marks={marks}
      highlights={highlights}
      hints={hints}
      compact={compact}
      grouped={!searching}
      label={`${title} threads`}
      bodySince={bodySince}
      onFocusRow={(i) => {
        setFocus(i);
        focusList();
      }}
      onSelectRow={(i, extend) => {
        const row = model.rows[i];
        if (extend) rangeSelect(i);
        else if (row) toggleSelect(row.id);
        setFocus(i);
        focusList();
      }}
      onOpenRow={(i) => {
        setFocus(i);
        setTimeout(() => runCommand('open', performance.now()), 0);
      }}
    />
  );
}

/** One `thread_counts` call per change of splits, scope or mail; an answer overtaken by another change is dropped. */
function useSplitCounts(): Map<string, number> {
  const [counts, setCounts] = useState<Map<string, number>>(new Map());
  const ready = useStore(accounts, (a) => a.appState === 'ready');
  const splits = useStore(accounts, (a) => a.splits);
  const scope = useStore(navigation, (n) => n.scope);
  const changes = useStore(mailChanges);
  useEffect(() => {
    if (!ready || splits.length === 0) return;
    let current = true;
    ipc.threadCounts(splits.map((s) => ({ kind: 'split', id: s.id }) as View), scope).then((answer) => {
      if (current) setCounts(new Map(splits.map((s, i) => [s.id, answer[i]?.total ?? 0])));
    }, () => {});
    return () => {
      current = false;
    };
  }, [ready, splits, scope, changes]);
  return counts;
}

const capOfTab = (i: number) => displayKey(`Mod+${i + 1}`);
const selectSplit = (id: string) => goToView({ kind: 'split', id });

/** The split tabs, and the view's title when the view is not a split. */
export function ViewTabs() {
  const splits = useStore(accounts, (a) => a.splits);
  const view = useStore(navigation, (n) => n.view);
  const searching = useStore(navigation, (n) => n.search !== null);
  const title = useViewTitle();
  const counts = useSplitCounts();
  return (
    <>
      <SplitTabs
        splits={splits}
        counts={counts}
        selected={!searching && view.kind === 'split' ? view.id : null}
        cap={capOfTab}
        onSelect={selectSplit}
      />
      {view.kind !== 'split' ? <span className="view-title">{title}.</span> : null}
    </>
  );
}
