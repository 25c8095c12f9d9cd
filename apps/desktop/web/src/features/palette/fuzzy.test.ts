import { describe, expect, it } from 'vitest';
import { fuzzyFilter, fuzzyScore } from './fuzzy';

describe('fuzzyScore', () => {
  it.each([
    ['ar', 'Archive', 21.93],
    ['ar', 'Mark read', 5.71],
    ['', 'Archive', 0],
    ['  \t', 'Archive', 0],
    ['A R', 'Archive', 21.93], // case and white space of the query do not count
    ['ra', 'Archive', -1], // out of order
    ['z', 'Archive', -1],
    // a word starts after "-", ":", ".", "/" and white space
    ['b', 'a-b', 1 + 8 - 0.4 - 0.03],
    ['b', 'a:b', 1 + 8 - 0.4 - 0.03],
    ['b', 'a/b', 1 + 8 - 0.4 - 0.03],
    ['b', 'a.b', 1 + 8 - 0.4 - 0.03],
    ['b', 'a_b', 1 - 0.4 - 0.03],
    // a gap costs at most 10 × 0.2
    ['z', 'abcdefghijklmnoz', 1 - 2 - 0.16],
  ])('%j against %j scores %d', (q, s, want) => {
    expect(fuzzyScore(q, s)).toBeCloseTo(want, 9);
  });

  it('takes the first occurrence with no look-back', () => {
    // "a" at 0 (word start), then "b" far away: the better "ab" at the second word is never tried.
    expect(fuzzyScore('ab', 'a xxxxxxxxxxxx ab')).toBeCloseTo(1 + 8 + 4 + 1 - 2 - 0.17, 9);
  });
});

describe('fuzzyFilter', () => {
  const titles = ['Next thread', 'Mark read', 'Archive', 'Go to inbox', 'Add the next thread to the selection', 'Search'];
  const run = (q: string) => fuzzyFilter(titles, q, (t) => t);

  it('keeps every item in order for a blank query', () => {
    expect(run('')).toBe(titles);
    expect(run('   ')).toBe(titles);
  });

  it('ranks and drops', () => {
    expect(run('ar')[0]).toBe('Archive');
    expect(run('gi')[0]).toBe('Go to inbox');
    expect(run('xd')).not.toContain('Add the next thread to the selection'); // matches, but weakly
    expect(run('qq')).toEqual([]);
  });

  it('keeps the given order among equal scores', () => {
    expect(fuzzyFilter(['b1', 'a', 'b2'], 'b', (t) => t)).toEqual(['b1', 'b2']);
  });
});
