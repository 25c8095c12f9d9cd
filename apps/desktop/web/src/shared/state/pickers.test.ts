import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFeatures } from '../commands/features';
import type { OverlayOf } from '../commands/overlay';
import type { Label, Split } from '../ipc/types';
import { closeOverlay, overlays } from './overlays';
import { pickLabelFor, pickSendTime, pickSnoozeTime, pickSplitFor } from './pickers';

const NOW = new Date(2026, 2, 4, 14, 30).getTime(); // a Wednesday
const chosen: unknown[] = [];
const picker = () => overlays.get() as OverlayOf<'pick'>;
const rows = () => picker().items.map((i) => [i.title, i.hint ?? '', i.icon]);

beforeEach(() => {
  chosen.length = 0;
  installFeatures([{ name: 'pick', overlays: { pick: () => null } }]);
});
afterEach(() => {
  closeOverlay();
  installFeatures([]);
});

describe('pickers', () => {
  it('snooze and send-later list the presets with their labels and hand over the chosen time', () => {
    pickSnoozeTime((t) => chosen.push(t), NOW);
    expect(picker().placeholder).toBe('Snooze until');
    expect(rows()[1]).toEqual(['Tomorrow', 'Thu 5 Mar, 8:00', 'clock']);
    picker().items[1].run();
    pickSendTime((t) => chosen.push(t), NOW);
    expect(picker().placeholder).toBe('Send later');
    expect(rows().map((r) => r[0])).toEqual(['Send later today', 'Send tomorrow', 'Send this weekend', 'Send next week', 'Send in a month']);
    picker().items[0].run();
    expect(chosen).toEqual([new Date(2026, 2, 5, 8).getTime(), NOW + 3 * 3_600_000]);
  });

  it('splits are numbered from 1 past 9; labels are listed as given', () => {
    const splits = Array.from({ length: 11 }, (_, i) => ({ id: `s${i}`, name: `S${i}` }) as Split);
    pickSplitFor(splits, (s) => chosen.push(s.id));
    expect(picker().placeholder).toBe('Move to split');
    expect(rows()[10]).toEqual(['Move to S10', '11', 'move']);
    picker().items[10].run();
    pickLabelFor(false, [{ id: 'L1', name: 'Travel' } as Label], (l) => chosen.push(l.id));
    expect(picker().placeholder).toBe('Remove label');
    expect(rows()).toEqual([['Travel', '', 'tag']]);
    picker().items[0].run();
    expect(chosen).toEqual(['s10', 'L1']);
  });
});
