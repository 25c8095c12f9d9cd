import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ThreadListRow, rowLabel } from './ThreadListRow';

const NOW = Date.now();

describe('list rows', () => {
  it('labels a row for assistive technology and marks placeholders busy', () => {
    const row = { id: 3, senderName: '', senderEmail: 'a@x.test', subject: '', lastDate: NOW, unread: true, snippet: 'hi' } as never;
    expect(rowLabel(row, true, 'x.test', NOW)).toMatch(/^, , \d{1,2}:\d\d [AP]M, unread, message still being copied, x\.test$/);
    const html = renderToStaticMarkup(createElement(ThreadListRow, {
      row, index: 4, on: true, sel: true, copying: true, onFocusRow() {}, onSelectRow() {}, onOpenRow() {},
    }));
    expect(html).toContain('class="row on sel unread"');
    expect(html).toContain('<span class="sender">a@x.test</span>');
    expect(html).toContain('<span class="subj">(no subject)</span>');
    expect(html).toContain('stroke-dasharray="14 51"');
    const placeholder = renderToStaticMarkup(createElement(ThreadListRow, {
      row: null, index: 9, on: false, sel: false, copying: false, onFocusRow() {}, onSelectRow() {}, onOpenRow() {},
    }));
    expect(placeholder).toBe('<div class="row" role="option" aria-selected="false" aria-busy="true"></div>');
  });
});
