import { describe, expect, it } from 'vitest';
import { highlightParts } from './highlight';

describe('highlightParts', () => {
  it.each([
    ['plain text', 'no match', [['no match', false]]],
    ['marked words among text', 'Your <mark>Invoice</mark> for <mark>May</mark>', [['Your ', false], ['Invoice', true], [' for ', false], ['May', true]]],
    ['escaped characters decoded once', '&lt;b&gt; &amp;amp; &quot;q&quot; it&#39;s', [['<b> &amp; "q" it\'s', false]]],
    // Any other markup is not the core's: shown as the text it is, never run.
    ['other tags stay literal', '<img src=x onerror=alert(1)><mark>x</mark>', [['<img src=x onerror=alert(1)>', false], ['x', true]]],
    ['an unclosed mark ends with the text', '…<mark>tail', [['…', false], ['tail', true]]],
    ['empty', '', []],
  ])('%s', (_, html, parts) => {
    expect(highlightParts(html).map((p) => [p.text, p.marked])).toEqual(parts);
  });
});
