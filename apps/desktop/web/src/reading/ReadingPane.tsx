// The opened thread: head, earlier messages, the message in view and its attachments.

import { type RefObject, useEffect } from 'react';
import type { AttachmentMeta, MessageBody, MessageDetail, ThreadDetail } from '../ipc/types';
import { shortTime } from '../list/dates';
import { Spinner } from '../list/ThreadListRow';
import { MessageFrame } from './MessageFrame';
import type { ReadingSettings } from './settings';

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

export function ReadingPane(p: ReadingPaneProps) {
  const threadId = p.detail?.thread.id;
  useEffect(() => {
    if (p.paneRef.current) p.paneRef.current.scrollTop = 0;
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
      {p.body.hadRemoteContent && !waiting ? <p className="note">Images hidden. Press i to show.</p> : null}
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
