// The pickers that actions open: a snooze or send time, a split, a label. Each lists its choices
// and hands the chosen one to `apply`; what applying means (and for which threads) is the caller's.
//
//   pickSnoozeTime((until) => snooze(ids, until));
//   pickSplitFor(accounts.get().splits, (s) => moveTo(ids, s.id));
import type { Label, Split } from '../ipc/types';
import { presetLabel, snoozePresets } from '../format/snooze';
import { openOverlay } from './overlays';

/** A picker of the five presets from `now`, each row titled by `title` and hinted with its label. */
function pickPreset(placeholder: string, title: (preset: string) => string, icon: 'clock' | 'send',
  apply: (time: number) => void, now: number): void {
  openOverlay({
    kind: 'pick',
    placeholder,
    items: snoozePresets(now).map((p) => ({
      id: p.title, title: title(p.title), hint: presetLabel(p.time), icon, run: () => apply(p.time),
    })),
  });
}

/** "Snooze until": the five presets, each with its label. */
export function pickSnoozeTime(apply: (until: number) => void, now: number = Date.now()): void {
  pickPreset('Snooze until', (t) => t, 'clock', apply, now);
}

/** "Send later": the same presets, as times to send at. */
export function pickSendTime(apply: (at: number) => void, now: number = Date.now()): void {
  pickPreset('Send later', (t) => `Send ${t.toLowerCase()}`, 'send', apply, now);
}

/** "Move to split": every split in order, numbered from 1. */
export function pickSplitFor(splits: readonly Split[], apply: (split: Split) => void): void {
  openOverlay({
    kind: 'pick',
    placeholder: 'Move to split',
    items: splits.map((s, i) => ({
      id: s.id, title: `Move to ${s.name}`, hint: String(i + 1), icon: 'move', run: () => apply(s),
    })),
  });
}

/** "Add label" or "Remove label": the labels given, in order. */
export function pickLabelFor(add: boolean, labels: readonly Label[], apply: (label: Label) => void): void {
  openOverlay({
    kind: 'pick',
    placeholder: add ? 'Add label' : 'Remove label',
    items: labels.map((l) => ({ id: l.id, title: l.name, icon: 'tag', run: () => apply(l) })),
  });
}
