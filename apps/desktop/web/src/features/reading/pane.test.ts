import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { MessageDetail, ThreadDetail } from '../../shared/ipc/types';
import { ReadingPane, attachmentSize } from './ReadingPane';

const NOW = Date.now();
const msg = (id: number, over: Partial<MessageDetail> = {}): MessageDetail => ({
  id, threadId: 1, from: { name: `P${id}`, email: `p${id}@x.test` }, to: [], cc: [], subject: 's', date: NOW,
  snippet: `snip ${id}`, unread: false, labels: [], attachments: [], listUnsubscribe: null, hasCalendar: false, ...over,
});
const detail = (messages: MessageDetail[]): ThreadDetail => ({
  thread: { id: 1, subject: 'Hello', senderName: 'P', senderEmail: 'p@x.test', lastDate: NOW } as ThreadDetail['thread'],
  messages, body: { messageId: messages[messages.length - 1].id, html: '<html></html>', hadRemoteContent: false },
});
function pane(d: ThreadDetail, body = d.body) {
  return renderToStaticMarkup(createElement(ReadingPane, {
    detail: d, body, paneRef: { current: null }, reading: { font: 'onest', size: 16 },
    onShowMessage() {}, onOpenAttachment() {},
  }));
}

describe('reading pane', () => {
  it('lists the other messages, the images note and the attachments of the message in view', () => {
    const file = (size: number) => ({ id: size, filename: `f${size}.pdf`, mimeType: 'application/pdf', size, inline: false, contentId: null });
    const d = detail([msg(10, { bodyPending: true }), msg(11), msg(12, { attachments: [file(100), file(1536)] })]);
    const html = pane(d, { ...d.body, hadRemoteContent: true });
    expect(html.match(/class="older"/g)).toHaveLength(2);
    expect(html).toContain('aria-label="Still being copied"');
    expect(html).toContain('Images hidden. Press I to show.');
    expect(html).toContain('title="Open f100.pdf"');
    expect(html).toContain('f100.pdf · 1 KB');
    expect(html).toContain('f1536.pdf · 2 KB');
    expect(html).toContain('<div class="mail"></div>'); // the frame is made once the pane shows
    expect([100, 1536, 0, 48211].map(attachmentSize)).toEqual(['1 KB', '2 KB', '1 KB', '47 KB']);
  });

  it('shows the known first line and five bars while the body is still being copied', () => {
    const d = detail([msg(10, { bodyPending: true })]);
    const html = pane(d, { ...d.body, hadRemoteContent: true });
    expect(html).not.toContain('class="older"');
    expect(html).not.toContain('Images hidden');
    expect(html).not.toContain('<iframe');
    expect(html).toContain('<div class="have">snip 10</div>');
    expect(html.match(/<i><\/i>/g)).toHaveLength(5);
    expect(html).toContain('aria-label="The rest of this message is still being copied."');
  });

  it('shows an error, or nothing, instead of a thread', () => {
    const none = renderToStaticMarkup(createElement(ReadingPane, {
      detail: null, body: null, error: 'The thread did not load: x. Press j then k to try again.',
      paneRef: { current: null }, reading: { font: 'onest', size: 16 }, onShowMessage() {}, onOpenAttachment() {},
    }));
    expect(none).toBe('<div class="blank">The thread did not load: x. Press j then k to try again.</div>');
  });
});
