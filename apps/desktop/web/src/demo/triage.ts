// The demo's answers to what the core's triage answers: the splits, and why a message is in one.
import type { Split } from '../shared/ipc/types';
import { type Commands, type Mailbox, fail } from './mailbox';
import { SPLIT_EXPLANATIONS } from './sample';

function saveSplit(m: Mailbox, input: Split): Split {
  const split: Split = { ...input };
  if (!split.id) {
    const slug = String(split.name ?? '').toLowerCase().replace(/[^a-z0-9]+/g, '-');
    split.id = `${slug}-${m.take()}`;
  }
  const existing = m.splits.find((s) => s.id === split.id);
  split.position = existing ? existing.position : m.splits.length;
  split.builtin = existing ? existing.builtin : false;
  const at = m.splits.findIndex((s) => s.id === split.id);
  if (at >= 0) m.splits[at] = split;
  else m.splits.push(split);
  m.splits = m.splits
    .map((s, i) => [s, i] as const)
    .sort((a, b) => a[0].position - b[0].position || a[1] - b[1])
    .map(([s]) => s);
  m.bus.emit({ type: 'threadsChanged', threadIds: [] });
  return { ...split };
}

function explainTriage(m: Mailbox, messageId: number): string {
  const row = m.rowOfMessage(messageId, 'not found: message');
  const split = m.splits.find((s) => s.id === row.splitId);
  if (split && !split.builtin) return `You moved mail like this to ${split.name}.`;
  return SPLIT_EXPLANATIONS[row.splitId] ?? SPLIT_EXPLANATIONS.other;
}

export function triageCommands(m: Mailbox): Commands {
  return {
    list_splits: () => m.splits.map((s) => ({ ...s })),
    save_split: (a) => saveSplit(m, a.split),
    delete_split: (a) => {
      const s = m.splits.find((x) => x.id === a.id) ?? fail('not found: split');
      if (s.builtin) fail('invalid input: built-in splits cannot be deleted');
      m.splits = m.splits.filter((x) => x.id !== a.id);
      m.bus.emit({ type: 'threadsChanged', threadIds: [] });
      return null;
    },
    explain_triage: (a) => explainTriage(m, a.messageId),
  };
}
