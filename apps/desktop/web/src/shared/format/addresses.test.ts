import { describe, expect, it } from 'vitest';
import { formatAddresses, parseAddresses } from './addresses';

describe('parseAddresses', () => {
  it.each([
    ['Ann Lee <ann@x.test>; bob@y.test', [{ name: 'Ann Lee', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]],
    ['"Lee, Ann" <ann@x.test>', [{ name: null, email: '"Lee' }, { name: 'Ann', email: 'ann@x.test' }]],
    ['  "Ann  Lee"<  ann@x.test >  ', [{ name: 'Ann  Lee', email: 'ann@x.test' }]],
    ['"" <ann@x.test>', [{ name: null, email: 'ann@x.test' }]],
    [' , ;; ', []],
    ['<ann@x.test> trailing', [{ name: null, email: '<ann@x.test> trailing' }]],
    ['not an address', [{ name: null, email: 'not an address' }]],
  ])('%j', (text, want) => {
    expect(parseAddresses(text)).toEqual(want);
  });

  it('reads back what formatAddresses writes, quoted names losing their quotes', () => {
    const list = parseAddresses('"Ann Lee" <ann@x.test>, bob@y.test');
    expect(formatAddresses(list)).toBe('Ann Lee <ann@x.test>, bob@y.test');
    expect(parseAddresses(formatAddresses(list))).toEqual(list);
  });
});
