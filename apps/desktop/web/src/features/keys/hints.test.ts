import { afterEach, describe, expect, it } from 'vitest';
import { applyKeymap } from '../../shared/commands/registry';
import { DAY_MS, type HintContext, type HintUsage, createHintUsage, hintContext, hintItem, rankHints } from './hints';
import { settle } from '../../shared/testing/settle';

afterEach(() => applyKeymap({}));

const NOW = Date.UTC(2026, 4, 20, 12);
const TODAY = Math.floor(NOW / DAY_MS);
const footer = (c: HintContext, usage: HintUsage = {}) =>
  rankHints(c, usage, NOW).map((id) => hintItem(id, c)).map((h) => `${h!.key} ${h!.label}`);
const uses = (context: string, id: string, n: number, daysAgo = 0): HintUsage => ({ [context]: { [id]: { [TODAY - daysAgo]: n } } });

describe('ranking', () => {
  it.each([
    ['list', ['E Archive', 'Enter Open', 'R Reply', 'Ctrl+K Commands']],
    ['thread', ['R Reply', 'E Archive', 'J Next', 'K Previous']],
    ['composer', ['Ctrl+Enter Send', 'Ctrl+Shift+L Send later', 'Ctrl+; Snippet', 'Esc Back']],
    ['search', ['Esc Back', 'Ctrl+K Commands']],
  ] as const)('with no use, the %s footer shows its defaults', (context, want) => {
    expect(footer(context)).toEqual(want);
  });

  it('x used six times in 14 days ranks first in the list; uses older than 13 days count for nothing', () => {
    expect(footer('list', uses('list', 'select', 6))[0]).toBe('X Select thread');
    expect(footer('list', uses('list', 'select', 6, 13))[0]).toBe('X Select thread');
    expect(footer('list', uses('list', 'select', 6, 14))).not.toContain('X Select thread');
    // Five uses tie a default, and a tie keeps the candidate order: after every default.
    expect(footer('list', uses('list', 'select', 5))).not.toContain('X Select thread');
  });

  it('keeps out what the context never shows and what has no usable key there', () => {
    // Composer-only, never-shown and typing-context rules, each lifted by many uses.
    expect(rankHints('list', uses('list', 'send', 50), NOW)).not.toContain('send');
    expect(rankHints('list', uses('list', 'next', 50), NOW)).not.toContain('next');
    expect(rankHints('composer', uses('composer', 'reply', 50), NOW)).not.toContain('reply');
    expect(rankHints('search', uses('search', 'archive', 50), NOW)).not.toContain('archive');
    expect(rankHints('list', uses('list', 'no-such-command', 50), NOW)).toHaveLength(4);
    expect(footer('composer', uses('composer', 'cc', 3))).toContain('Ctrl+Shift+C Cc');
  });

  it('shows a rebound key', () => {
    applyKeymap({ archive: ['Shift+e'] });
    expect(footer('list')[0]).toBe('Shift+E Archive');
  });

  it('picks the context, the first match winning', () => {
    const s = { overlay: false, composer: false, thread: false, searchFocused: false };
    expect(hintContext({ ...s, overlay: true, composer: true })).toBe(null);
    expect(hintContext({ ...s, composer: true, thread: true })).toBe('composer');
    expect(hintContext({ ...s, thread: true, searchFocused: true })).toBe('thread');
    expect(hintContext({ ...s, searchFocused: true })).toBe('search');
    expect(hintContext(s)).toBe('list');
  });
});

describe('counting and storing', () => {
  function setup(stored: unknown, failRead = false) {
    const writes: HintUsage[] = [];
    const timers: (() => void)[] = [];
    let now = NOW;
    const usage = createHintUsage(
      {
        read: () => (failRead ? Promise.reject('database error: locked') : Promise.resolve(stored)),
        write: (t) => { writes.push(JSON.parse(JSON.stringify(t))); return Promise.resolve(); },
      },
      { now: () => now, timers: { setTimeout: (fn) => timers.push(fn) } },
    );
    const fire = async () => {
      timers.splice(0).forEach((fn) => fn());
      await settle();
    };
    return { usage, writes, timers, fire, later: (ms: number) => { now += ms; } };
  }

  it('writes at most once per 2 s timer, with every use counted meanwhile', async () => {
    const { usage, writes, timers, fire } = setup(null);
    usage.record('list', 'select');
    usage.record('list', 'select');
    usage.record('thread', 'reply');
    expect(timers).toHaveLength(1);
    await fire();
    expect(writes).toEqual([{ list: { select: { [TODAY]: 2 } }, thread: { reply: { [TODAY]: 1 } } }]);
    usage.record('list', 'archive');
    expect(timers).toHaveLength(1);
  });

  it('merges the stored history before the first write, though the footer never read it', async () => {
    const stored = {
      list: { select: { [TODAY - 1]: 4, [TODAY - 20]: 9, bad: 1 }, open: { [TODAY]: 1.5 } },
      thread: { reply: { [TODAY]: 2 } },
      nowhere: { archive: { [TODAY]: 3 } },
      search: 'not an object',
    };
    const { usage, writes, fire } = setup(stored);
    usage.record('list', 'select');
    await fire();
    expect(writes).toEqual([{
      list: { select: { [TODAY - 1]: 4, [TODAY]: 1 } },
      thread: { reply: { [TODAY]: 2 } },
    }]);
    // Loading again (the footer shown later) reads nothing twice.
    await usage.load();
    expect(usage.table().thread.reply[TODAY]).toBe(2);
  });

  it('a failed read keeps the counts in memory and still writes them', async () => {
    const { usage, writes, fire } = setup(null, true);
    usage.record('search', 'back');
    await fire();
    expect(writes).toEqual([{ search: { back: { [TODAY]: 1 } } }]);
  });

  it('drops a command\'s days older than 13 days when it is counted again', async () => {
    const { usage, fire, later } = setup({ list: { select: { [TODAY]: 3 } } });
    await usage.load();
    later(14 * DAY_MS);
    usage.record('list', 'select');
    await fire();
    expect(usage.table().list.select).toEqual({ [TODAY + 14]: 1 });
  });
});
