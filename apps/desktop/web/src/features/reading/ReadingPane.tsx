// The opened thread: head, earlier messages, the message in view and its attachments.

import { type RefObject, memo, useEffect, useRef } from 'react';
import { keyOf } from '../../shared/commands/registry';
import { shortTime } from '../../shared/format/dates';
import type { AttachmentMeta, MessageBody, MessageDetail, ThreadDetail } from '../../shared/ipc/types';
import type { ReadingSettings } from '../../shared/format/readingFonts';
import { Spinner } from '../../shared/ui/Spinner';
import { MessageFrame } from './MessageFrame';

export interface ReadingPaneProps {
  detail: ThreadDetail | null;
  body: MessageBody | null;
  why?: string | null;
  error?: string | null;
  paneRef: RefObject<HTMLElement | null>;
  reading: ReadingSettings;
  onShowMessage(messageId: number): void;
  onOpenAttachment(messageId: number, attachment: AttachmentMeta): void;
}

const who = (m: MessageDetail) => m.from.name || m.from.email;

export function attachmentSize(bytes: number): string {
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

/** The message whose body is shown, else the thread's last one. */
export function messageInView(detail: ThreadDetail, body: MessageBody | null): MessageDetail | undefined {
  return detail.messages.find(m => m.id === body?.messageId) ?? detail.messages[detail.messages.length - 1];
}

function ReadingPaneView(p: ReadingPaneProps) {
  const threadId = p.detail?.thread.id;
  // Back to the top for another thread. While the pane is hidden that waits until it shows,
  // so that moving through the list forces no layout.
  const visible = useRef(false);
  const pendingTop = useRef(false);
  useEffect(() => {
    const el = p.paneRef.current;
    if (!el) return;
    const ro = new ResizeObserver(entries => {
      const r = entries[entries.length - 1].contentRect;
      visible.current = r.width > 0 || r.height > 0;
      if (visible.current && pendingTop.current) {
        pendingTop.current = false;
        el.scrollTop = 0;
      }
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [p.paneRef]);
  useEffect(() => {
    const el = p.paneRef.current;
    if (el && visible.current) el.scrollTop = 0;
    else pendingTop.current = true;
  }, [threadId, p.paneRef]);

  if (p.error) return <div className="blank">{p.error}</div>;
  if (!p.detail || !p.body) return <div className="blank" />;
  const { thread, messages } = p.detail;
  const shown = messageInView(p.detail, p.body);
  const subject = thread.subject || '(no subject)';
  const waiting = !!shown?.bodyPending;
  return (
    <article className="read" aria-label={thread.subject}>
      <div className="head">
        <h3>{subject}</h3>
        <div className="from">
          {shown ? who(shown) : thread.senderName || thread.senderEmail}
          {' · '}
          {shortTime(shown ? shown.date : thread.lastDate)}
        </div>
        {p.why ? <div className="why">{p.why}</div> : null}
      </div>
      {messages.length > 1 && messages.filter(m => m !== shown).map(m => (
        <button key={m.id} type="button" className="older" onClick={() => p.onShowMessage(m.id)}>
          {m.bodyPending ? <Spinner label="Still being copied" /> : null}
          <b>{who(m)}</b>{' · '}{shortTime(m.date)}{' · '}{m.snippet}
        </button>
      ))}
      {p.body.hadRemoteContent && !waiting ? <p className="note">Images hidden. Press {keyOf('images')} to show.</p> : null}
      {waiting ? (
        <div className="wait" role="status" aria-label="The rest of this message is still being copied.">
          {shown?.snippet ? <div className="have">{shown.snippet}</div> : null}
          <div className="bars" aria-hidden="true"><i /><i /><i /><i /><i /></div>
        </div>
      ) : <MessageFrame body={p.body} reading={p.reading} />}
      {shown && shown.attachments.length > 0 ? (
        <div className="files">
          {shown.attachments.map(a => (
            <button key={a.id} type="button" title={`Open ${a.filename}`}
              onClick={() => p.onOpenAttachment(shown.id, a)}>
              {a.filename}{' · '}{attachmentSize(a.size)}
            </button>
          ))}
        </div>
      ) : null}
    </article>
  );
}

// Its parent renders again at every change it reads; the pane, only when what it shows changes.
// Its two callbacks reach only the stores' and the core's operations, so their identity does not matter.
export const ReadingPane = memo(ReadingPaneView, (a, b) =>
  a.detail === b.detail && a.body === b.body && a.why === b.why && a.error === b.error &&
  a.paneRef === b.paneRef && a.reading.font === b.reading.font && a.reading.size === b.reading.size);
