import type { Label, Split, View } from '../ipc/types';

/** The title of what the window shows: "Search", the split's or label's name, or the view's kind. */
export function viewTitle(view: View, searching: boolean, splits: Split[], labels: Label[]): string {
  if (searching) return 'Search';
  if (view.kind === 'split') return splits.find((s) => s.id === view.id)?.name ?? 'Split';
  if (view.kind === 'label') return labels.find((l) => l.id === view.id)?.name ?? view.id;
  return view.kind[0].toUpperCase() + view.kind.slice(1);
}
