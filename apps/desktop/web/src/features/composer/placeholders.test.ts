import { describe, expect, it } from 'vitest';
import { expandPlaceholders } from './placeholders';

const TEMPLATE = '{first_name}|{last_name}|{name}|{email}|{my_name}|{nick}|{toString}|{ first_name}';
const day = new Date(2026, 2, 4, 12); // a Wednesday

describe('expandPlaceholders', () => {
  it.each([
    [{ name: 'Ann Mary Lee', email: 'ann@x.test' }, 'Ann|Mary Lee|Ann Mary Lee|ann@x.test|Me|{nick}|{toString}|{ first_name}'],
    [{ name: null, email: 'bob.ray@y.test' }, 'bob.ray||bob.ray|bob.ray@y.test|Me|{nick}|{toString}|{ first_name}'],
    [null, '||||Me|{nick}|{toString}|{ first_name}'],
  ])('for %j', (recipient, want) => {
    expect(expandPlaceholders(TEMPLATE, recipient, 'Me', day)).toBe(want);
  });

  it('writes the date with its weekday and month in full', () => {
    expect(expandPlaceholders('by {date}.', null, '', day)).toBe('by Wednesday 4 March.');
  });
});
