import { describe, expect, it } from 'vitest';
import type { SearchHit } from '../shared/ipc/types';
import { DemoCore } from './core';
import { correctWord, markWords, osa } from './search';

const VOCABULARY = ['invoice', 'invitation', 'the', 'receipt', 'café'];

describe('demo search pieces', () => {
  it.each([
    ['a transposition is one edit', 'teh', 'the', 1],
    ['a dropped letter', 'recipt', 'receipt', 1],
    ['two edits', 'invocei', 'invoice', 2],
    ['characters, not bytes', 'cafe', 'café', 1],
    ['equal', 'same', 'same', 0],
  ])('osa: %s', (_, a, b, d) => {
    expect(osa(a, b)).toBe(d);
  });

  it.each([
    ['a close word', 'recipt', false, 'receipt'],
    ['a word being typed, against the beginnings of words', 'invio', true, 'invoice'],
    ['the same word, whole, is too far', 'invio', false, null],
    ['a known word, or part of one', 'voic', false, null],
    ['too short', 'th', false, null],
    ['with a digit', 'q3report', false, null],
    ['nothing close', 'zzzzzz', false, null],
  ])('correctWord: %s', (_, word, prefix, fix) => {
    expect(correctWord(word, prefix, VOCABULARY)).toBe(fix);
  });

  it.each([
    ['marks every word holding a term, escapes the rest', 'Your <b>Invoice</b> & invoices', [{ word: 'invoice', prefix: true }],
      'Your &lt;b&gt;<mark>Invoice</mark>&lt;/b&gt; &amp; <mark>invoices</mark>'],
    ['no match', 'Nothing here', [{ word: 'x', prefix: false }], null],
    ['no terms', 'Text', [], null],
  ])('markWords: %s', (_, text, terms, html) => {
    expect(markWords(text, terms)).toBe(html);
  });
});

describe('demo search commands', () => {
  const search = (c: DemoCore, query: string, limit = 50) => c.call('search', { query, limit, accountId: null });

  it('marks the query words in each hit and corrects a query that finds almost nothing', async () => {
    const c = new DemoCore(2000);
    const plain = await search(c, 'invoice');
    expect(plain.correctedQuery).toBeUndefined();
    expect(plain.hits.length).toBe(50);
    expect(plain.hits.every((h: SearchHit) => h.highlight.includes('<mark>invoice</mark>'))).toBe(true);

    const fixed = await search(c, 'Invocie', 200);
    expect(fixed.query).toBe('Invocie');
    expect(fixed.correctedQuery).toBe('invoice');
    expect(fixed.hits.map((h: SearchHit) => h.thread.id)).toEqual((await search(c, 'invoice', 200)).hits.map((h: SearchHit) => h.thread.id));
    expect(fixed.hits.every((h: SearchHit) => h.corrected)).toBe(true);
    // Only the misspelt word is replaced, at its own place; fields stay as typed.
    expect((await search(c, 'from:corner recipt')).correctedQuery).toBe('from:corner receipt');
  });

  it('keeps saved searches trimmed, listed by name then id, and refuses what the core refuses', async () => {
    const c = new DemoCore(10);
    const a = await c.call('save_saved_search', { search: { id: 0, name: ' Mira ', query: ' from:mira ' } });
    const b = await c.call('save_saved_search', { search: { id: 0, name: 'Bills', query: 'invoice' } });
    expect(a).toEqual({ id: expect.any(Number), name: 'Mira', query: 'from:mira' });
    expect(b.id).not.toBe(a.id);
    await c.call('save_saved_search', { search: { id: b.id, name: 'Zebra', query: 'invoice' } });
    expect((await c.call('list_saved_searches')).map((s: { name: string }) => s.name)).toEqual(['Mira', 'Zebra']);
    await expect(c.call('save_saved_search', { search: { id: 0, name: 'x', query: '  ' } }))
      .rejects.toBe('invalid input: saved search needs a name and a query');
    await expect(c.call('save_saved_search', { search: { id: 999, name: 'x', query: 'y' } })).rejects.toBe('not found: saved search 999');
    await c.call('delete_saved_search', { id: a.id });
    await expect(c.call('delete_saved_search', { id: 12345 })).rejects.toBe('not found: saved search 12345');
    expect((await c.call('list_saved_searches')).map((s: { id: number }) => s.id)).toEqual([b.id]);
  });
});
