import { describe, expect, it } from 'vitest';
import { ActivityLog } from '../../shared/state/activity';
import { activityText } from './ActivityLogSheet';
import { pastPoints } from './RateChart';
import { ringDash, ringLabel } from './SyncRing';

describe('activity log', () => {
  it('keeps the last 300 entries, and "Copy all" writes them oldest first with UTC times', () => {
    const log = new ActivityLog();
    const t0 = Date.UTC(2024, 4, 1, 9, 30);
    for (let i = 0; i < 301; i++) log.add(`entry ${i}`, i === 300, t0 + i);
    expect(log.entries).toHaveLength(300);
    expect(log.entries[0].text).toBe('entry 1');
    const lines = activityText(log.entries).split('\n');
    expect(lines).toHaveLength(300);
    expect(lines[0]).toBe('2024-05-01T09:30:00.001Z entry 1');
    expect(lines[299]).toBe('2024-05-01T09:30:00.300Z ERROR entry 300');
  });
});

describe('ring and chart drawing', () => {
  it.each([
    [{ mode: 'open' } as const, '14.07 50.27', 'Copying mail. Open sync progress.'],
    [{ mode: 'share', pct: 88 } as const, '44.23 50.27', 'Copying mail, 88%. Open sync progress.'],
    [{ mode: 'idle' } as const, '0.00 50.27', 'Mail is up to date. Open sync progress.'],
    [{ mode: 'error' } as const, '50.27 50.27', 'Sync stopped. Open sync progress.'],
  ])('%o: dash %s', (mode, dash, label) => {
    expect(ringDash(mode)).toBe(dash);
    expect(ringLabel(mode)).toBe(label);
  });

  it('aligns the samples to the now mark and repeats the oldest before them', () => {
    const pts = pastPoints([100, 200], 200).split(' ');
    expect(pts).toHaveLength(60);
    expect(pts[0]).toBe('0.0,11.5');
    expect(pts[58]).toBe(`${(58 / 59 * 360).toFixed(1)},11.5`);
    expect(pts[59]).toBe('360.0,3.0');
    expect(pastPoints([], 100).split(' ')[30]).toBe(`${(30 / 59 * 360).toFixed(1)},20.0`);
    // Above the limit stays on the limit line.
    expect(pastPoints([900], 300).split(' ')[59]).toBe('360.0,3.0');
  });
});
