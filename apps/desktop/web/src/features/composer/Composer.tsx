// The composer: its fields, its file list and the drop of files on it, drawn from the draft that
// useDraft edits.
import { type DragEvent, useState } from 'react';
import { keyText } from '../../shared/commands/registry';
import { inShell } from '../../shared/ipc/client';
import type { Account } from '../../shared/ipc/types';
import type { ComposerInit } from '../../shared/state/composer';
import { sizeText } from './files';
import { type DraftEvents, type Field, useDraft } from './useDraft';

export interface ComposerProps extends DraftEvents {
  init: ComposerInit;
  accounts: readonly Account[];
}

export function Composer({ init, accounts, onSnippetTrigger, onError }: ComposerProps) {
  const { values, account, extra, saved, change, chooseAccount, addFiles, removeFile, inputs, body, picker } =
    useDraft(init, accounts, { onSnippetTrigger, onError });
  const [dropping, setDropping] = useState(false);

  const answers = init.threadId !== null || init.inReplyTo !== null;
  const sender = accounts.find((a) => a.id === account);
  const field = (id: Field, label: string) => (
    <div className="f">
      <label htmlFor={`c-${id}`}>{label}</label>
      <input id={`c-${id}`} type="text" autoComplete="off" spellCheck={id === 'subject' ? undefined : false}
        value={values[id]} ref={(el) => { inputs.current[id] = el; }}
        onChange={(e) => change({ [id]: e.currentTarget.value })} />
    </div>
  );
  // Only files are taken: text dragged into a field drops there as usual.
  const carriesFiles = (e: DragEvent) => e.dataTransfer.types.includes('Files');
  const onDrag = (e: DragEvent, over: boolean) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    // Leaving for one of the form's own fields is not leaving the form.
    if (!over && e.currentTarget.contains(e.relatedTarget as Node | null)) return;
    setDropping(over);
  };
  const onDrop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    setDropping(false);
    // The shell takes dropped files itself and hands them over as its event.
    if (!inShell()) addFiles([...e.dataTransfer.files]);
  };

  return (
    <form className={`compose${dropping ? ' drop' : ''}`} role="form" aria-label="New message"
      onSubmit={(e) => e.preventDefault()}
      onDragOver={(e) => onDrag(e, true)} onDragLeave={(e) => onDrag(e, false)} onDrop={onDrop}>
      {accounts.length >= 2 && (
        <div className="f">
          <label htmlFor="c-from">From</label>
          {answers ? <p className="from" id="c-from">{sender?.email ?? ''}</p> : (
            <select id="c-from" value={account ?? ''} onChange={(e) => chooseAccount(Number(e.currentTarget.value))}>
              {accounts.map((a) => <option key={a.id} value={a.id}>{a.email}</option>)}
            </select>
          )}
        </div>
      )}
      {field('to', 'To')}
      {extra.cc && field('cc', 'Cc')}
      {extra.bcc && field('bcc', 'Bcc')}
      {field('subject', 'Subject')}
      <textarea aria-label="Message" defaultValue={init.body} ref={body} />
      <input type="file" multiple hidden ref={picker} onChange={(e) => {
        addFiles([...(e.currentTarget.files ?? [])]);
        e.currentTarget.value = '';
      }} />
      {(values.kept.length > 0 || values.files.length > 0) && (
        <div className="files">
          {values.kept.map((name, i) => <span key={`k${i}`}>{name}</span>)}
          {values.files.map((f, i) => (
            <span key={`u${i}`}>
              {f.filename} · {sizeText(f.size)}{' '}
              <button type="button" className="btn" onClick={() => removeFile(i)}>
                Remove
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="foot">
        {/* Shown and hidden, never emptied: the text leaving laid out the whole pane (see .saved). */}
        <span className={saved ? 'saved' : 'saved off'} aria-live="polite">Draft saved.</span>
        <span><kbd>{keyText('send')}</kbd> Send</span>
      </div>
    </form>
  );
}
