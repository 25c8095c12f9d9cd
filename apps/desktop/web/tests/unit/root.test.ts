import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createToaster } from '../../src/shared/state/toaster';
import { createKeyCapTracker } from '../../src/features/keys/capTracker';
import { readSettings } from '../../src/shared/state/settings';
import { statusLine, syncStatusText } from '../../src/shared/format/status';
import type { Account, SyncStatus } from '../../src/shared/ipc/types';

const acct = (id: number, provider = 'gmail'): Account => ({
  id, provider, email: `a${id}@x.example`, displayName: null, syncState: 'idle', lastSyncAt: null,
});
const sync = (o: Partial<SyncStatus>): SyncStatus => ({
  accounts: [], outboxPending: 0, uncertainSends: 0, online: true, embedModel: 'bge', ...o,
});

describe('settings read rules', () => {
  it('normalises stored values', () => {
    const s = readSettings(['Compact', 'no', false, null, 'comic', 19, 0, '30', 0]);
    expect(s).toEqual({
      density: 'comfortable', learnedTriage: true, embedPaused: false, hints: true, readingFont: 'onest',
      readingSize: 16, headersFirst: true, listDays: 365, bodyDays: 0,
    });
    const t = readSettings(['compact', false, true, false, 'serif', 20, false, 30, 7]);
    expect(t).toMatchObject({ density: 'compact', learnedTriage: false, embedPaused: true, hints: false, readingFont: 'serif', readingSize: 20, headersFirst: false, listDays: 30, bodyDays: 7 });
  });
});

describe('status line', () => {
  it.each([
    [sync({ online: false, outboxPending: 3 }), 'Offline. 3 changes wait to go out.'],
    [sync({ online: false }), 'Offline.'],
    [sync({ outboxPending: 1 }), '1 changes going out.'],
    [sync({}), null],
    [sync({ uncertainSends: 1, outboxPending: 4 }), 'Gmail did not confirm a message. Press Ctrl+K, then Send again or Discard.'],
  ])('sync text %#', (s, text) => {
    expect(syncStatusText(s)).toBe(text);
  });

  it('names the scoped account only when several are listed', () => {
    expect(statusLine([acct(1)], 1, 0, null)).toBe('');
    expect(statusLine([acct(1), acct(2)], 2, 3, 'Offline.')).toBe('a2@x.example.  3 selected.  Offline.');
    expect(statusLine([acct(1, 'mock'), acct(2, 'mock')], null, 0, null)).toBe('Sample mail.');
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('replaces a toast at once, gives the next its full time and logs both in order', () => {
    const shown: (string | null)[] = [];
    const log: string[] = [];
    const t = createToaster((x) => shown.push(x ? `${x.text}${x.hint ? ` [${x.hint}]` : ''}` : null), (text, e) => log.push(`${e ? '!' : ''}${text}`));
    t.showToast({ text: 'Archived.' });
    vi.advanceTimersByTime(4_000);
    t.showError('Search failed: x. Change the query or press Esc.', 'G A');
    vi.advanceTimersByTime(14_999);
    expect(shown).toEqual(['Archived.', 'Search failed: x. Change the query or press Esc. [G A]']);
    vi.advanceTimersByTime(1);
    expect(shown.at(-1)).toBe(null);
    expect(log).toEqual(['Archived.', '!Search failed: x. Change the query or press Esc.']);
  });
});

describe('key caps while Command or Ctrl is held', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const seen: boolean[] = [];
    const t = createKeyCapTracker((on) => seen.push(on), (fn, ms) => setTimeout(fn, ms), (h) => clearTimeout(h as number));
    return { t, seen };
  };

  it.each(['Meta', 'Control'])('shows after 250 ms of %s, stays up for digit chords and hides on other keys', (mod) => {
    const { t, seen } = make();
    t.keyDown(mod, false, false, false);
    vi.advanceTimersByTime(249);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    t.keyDown(mod, true, false, false); // auto-repeat
    t.keyDown('Shift', false, false, false);
    t.keyDown('#', false, false, true); // Ctrl+Shift+3
    expect(seen).toEqual([true]);
    t.keyDown('k', false, false, false);
    t.keyUp(mod);
    expect(seen).toEqual([true, false]);
  });

  it.each([
    ['released early', (t: ReturnType<typeof make>['t']) => { vi.advanceTimersByTime(200); t.keyUp('Meta'); }],
    ['a letter pressed early', (t: ReturnType<typeof make>['t']) => { vi.advanceTimersByTime(100); t.keyDown('c', false, false, false); }],
  ])('shows nothing when %s', (_name, act) => {
    const { t, seen } = make();
    t.keyDown('Meta', false, false, false);
    act(t);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([]);
  });

  it('shows nothing while typing', () => {
    const { t, seen } = make();
    t.keyDown('Meta', false, true, false);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([]);
  });
});
