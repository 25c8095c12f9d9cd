import { describe, expect, it } from 'vitest';
import { formatAddress, formatAddresses, parseAddresses } from './addresses';

describe('parseAddresses', () => {
  it.each([
    ['Ann Lee <ann@x.test>; bob@y.test', [{ name: 'Ann Lee', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]],
    ['"Lee, Ann" <ann@x.test>; bob@y.test', [{ name: 'Lee, Ann', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]],
    ['"Say \\"hi\\"; ok" <a@x.test>', [{ name: 'Say "hi"; ok', email: 'a@x.test' }]],
    // Unquoted, the comma splits; a quote left open protects nothing.
    ['Lee, Ann <ann@x.test>', [{ name: null, email: 'Lee' }, { name: 'Ann', email: 'ann@x.test' }]],
    ['"Lee, Ann <ann@x.test>, bob@y.test', [{ name: null, email: '"Lee' }, { name: 'Ann', email: 'ann@x.test' }, { name: null, email: 'bob@y.test' }]],
    ['  "Ann  Lee"<  ann@x.test >  ', [{ name: 'Ann  Lee', email: 'ann@x.test' }]],
    ['Ann "the" Lee <ann@x.test>', [{ name: 'Ann the Lee', email: 'ann@x.test' }]],
    ['"" <ann@x.test>', [{ name: null, email: 'ann@x.test' }]],
    [' , ;; ', []],
    ['<ann@x.test> trailing', [{ name: null, email: '<ann@x.test> trailing' }]],
    ['not an address', [{ name: null, email: 'not an address' }]],
  ])('%j', (text, want) => {
    expect(parseAddresses(text)).toEqual(want);
  });
});

describe('formatting and parsing agree', () => {
  it.each([
    ['Doe, Jane', '"Doe, Jane" <a@x.test>'],
    ['A; B', '"A; B" <a@x.test>'],
    ['x <y> z', '"x <y> z" <a@x.test>'],
    ['Say "hi"', '"Say \\"hi\\"" <a@x.test>'],
    ['back\\slash', '"back\\\\slash" <a@x.test>'],
    ['Ann Lee', 'Ann Lee <a@x.test>'],
    [null, 'a@x.test'],
  ])('%j', (name, text) => {
    const a = { name, email: 'a@x.test' };
    expect(formatAddress(a)).toBe(text);
    const list = [a, { name: 'Bo, Ray', email: 'bo@y.test' }, { name: null, email: 'c@z.test' }];
    expect(parseAddresses(formatAddresses(list))).toEqual(list);
  });
});
