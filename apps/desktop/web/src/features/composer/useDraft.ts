// Editing one draft in the composer: its values, its account, its fields shown, its uploads, and its
// autosave, 800 ms after the last change. The body is left to the text area between saves: a key
// typed into it renders nothing and reads nothing of it, so that it costs the same in a long message
// as in a short one. The open composer's handle, which the other features use, is registered here.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { parseAddresses } from '../../shared/format/addresses';
import { chooseFiles, chosenFiles, ending, listenFilesDropped } from '../../shared/ipc/client';
import type { Account } from '../../shared/ipc/types';
import { type ComposerInit, registerComposer } from '../../shared/state/composer';
import { handlesOf } from './files';
import { DraftSaver, type Values, isDirty, valuesOf } from './saver';

const AUTOSAVE_MS = 800;

export type Field = 'to' | 'cc' | 'bcc' | 'subject';

/** Whether the change that put the cursor at `pos` typed a ";" that starts a word. */
const startsSnippet = (text: string, pos: number) => pos > 0 && text[pos - 1] === ';' && (pos === 1 || /\s/.test(text[pos - 2]));

export interface DraftEvents {
  onSnippetTrigger(): void;
  onError(text: string): void;
}

/** The draft being edited, and what the view calls to change it; the refs are the view's elements. */
export function useDraft(init: ComposerInit, accounts: readonly Account[], { onSnippetTrigger, onError }: DraftEvents) {
  const [values, setValues] = useState<Values>(() => valuesOf(init));
  const [account, setAccount] = useState<number | null>(() => init.accountId ?? accounts[0]?.id ?? null);
  const [extra, setExtra] = useState({ cc: init.cc !== '', bcc: init.bcc !== '' });
  const [saved, setSaved] = useState(false);
  // Bumped each time "Draft saved." is shown: a hiding asked for before that is dropped. `showing`: shown
  // and no hiding asked for since, so that a key typed while it is hidden asks for none.
  const shown = useRef(0);
  const showing = useRef(false);
  const showSaved = () => {
    shown.current++;
    showing.current = true;
    setSaved(true);
  };
  const [saver] = useState(() => new DraftSaver(init, account));
  // The values of this moment, for the saves and the handle, ahead of the render; the body in it is
  // out of date while `bodyTyped` (read from the text area when needed, through `current`).
  const cur = useRef(values);
  const bodyTyped = useRef(false);
  const acc = useRef(account);
  const version = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const trigger = useRef<number | null>(null);
  const caret = useRef<number | null>(null);
  const focusNext = useRef<Field | 'body' | null>(init.focus);
  const inputs = useRef<Partial<Record<Field, HTMLInputElement | null>>>({});
  const body = useRef<HTMLTextAreaElement | null>(null);
  const picker = useRef<HTMLInputElement | null>(null);
  // Files still being read when the composer goes (sent, closed) must not save its draft afterwards.
  const live = useRef(true);

  const current = (): Values => {
    if (bodyTyped.current && body.current) cur.current = { ...cur.current, body: body.current.value };
    bodyTyped.current = false;
    return cur.current;
  };
  const dirty = () => isDirty(init, current());

  const save = () => {
    const at = version.current;
    return saver.save(current()).then((d) => {
      if (version.current === at) showSaved();
      return d;
    });
  };

  // Whether the changed values are known to differ from the start is settled when the time comes.
  const autosave = () => {
    clearTimeout(timer.current);
    // "Draft saved." goes in the frame after the key's: in the key's own it widened that frame's repaint
    // from the typed line to the whole field down to the status. Shown again meanwhile (another From
    // answers fast), it stays.
    if (showing.current) {
      showing.current = false;
      const at = shown.current;
      requestAnimationFrame(() => setTimeout(() => {
        if (shown.current === at) setSaved(false);
      }, 0));
    }
    timer.current = setTimeout(() => {
      if (!dirty()) return;
      save().catch((e) =>
        onError(`Draft did not save: ${errorText(e)}. Press ${keyText('send')} to send or Esc to keep editing.`));
    }, AUTOSAVE_MS);
  };

  const change = (next: Partial<Values>) => {
    if (!live.current) return;
    cur.current = { ...current(), ...next };
    if (next.body !== undefined && body.current) body.current.value = next.body;
    version.current++;
    trigger.current = null;
    setValues(cur.current);
    autosave();
  };

  const notAttached = (e: unknown) =>
    onError(`The file did not attach: ${errorText(e)}. Press ${keyText('attach')} to try again.`);
  // Files the user chose, by handle: attached to the draft in the core, which reads them when it sends.
  const attachChosen = (chosen: unknown) => {
    if (!live.current) return;
    const got = handlesOf(chosen);
    if ('error' in got) {
      notAttached(got.error);
      return;
    }
    if (got.handles.length === 0) return;
    saver.attach(current(), got.handles).then((d) => change({ kept: d.keptAttachments }), notAttached);
  };
  const addFiles = (list: readonly File[]) => {
    if (list.length > 0) chosenFiles(list).then(attachChosen, notAttached);
  };

  const chooseAccount = (id: number) => {
    const before = acc.current;
    const at = version.current;
    acc.current = id;
    setAccount(id);
    saver.changeAccount(id).then(() => {
      // A draft nobody has changed since it opened is now saved as it is, under the new account.
      if (version.current === at && !dirty() && saver.draftId !== null) showSaved();
    }, (e) => {
      if (acc.current === id) {
        acc.current = before;
        setAccount(before);
      }
      const from = accounts.find((a) => a.id === before)?.email ?? 'its account';
      onError(`From did not change: ${errorText(e)}. The draft stays with ${from}.`);
    });
    autosave();
  };

  useLayoutEffect(() => {
    const off = registerComposer({
      save,
      showField(f) {
        focusNext.current = f;
        setExtra((x) => ({ ...x, [f]: true }));
      },
      attach() {
        const chosen = chooseFiles();
        if (chosen) chosen.then(attachChosen, notAttached);
        else picker.current?.click();
      },
      insert(text) {
        const b = current().body;
        const at = Math.min(trigger.current ?? body.current?.selectionStart ?? b.length, b.length);
        const from = b[at - 1] === ';' ? at - 1 : at;
        caret.current = from + text.length;
        focusNext.current = 'body';
        change({ body: b.slice(0, from) + text + b.slice(at) });
      },
      recipient: () => parseAddresses(current().to)[0] ?? null,
      account: () => acc.current,
      dirty,
    });
    live.current = true;
    return () => {
      live.current = false;
      off();
      clearTimeout(timer.current);
    };
    // The handle reads the refs: it is made once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // In the desktop shell the files dropped on the window arrive as an event of the shell, by handle.
  useEffect(() => ending(listenFilesDropped((drop) => {
    attachChosen(drop);
    // The handler reads the refs: it is subscribed once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  })), []);

  // A key typed into the body is heard here and goes no further: React's own handling of an input
  // event reads the whole value to see whether it changed.
  useEffect(() => {
    const el = body.current!;
    const typed = (e: Event) => {
      e.stopPropagation();
      if (!live.current) return;
      bodyTyped.current = true;
      version.current++;
      trigger.current = null;
      autosave();
      // Only text typed with a ";" in it can start a snippet: the body is read for that alone.
      const text = (e as Partial<InputEvent>).data;
      if (text === null || (text !== undefined && !text.includes(';'))) return;
      if (!startsSnippet(el.value, el.selectionStart)) return;
      trigger.current = el.selectionStart;
      onSnippetTrigger();
    };
    el.addEventListener('input', typed);
    return () => el.removeEventListener('input', typed);
    // The handler reads the refs: it is added once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The cursor goes where it was asked to, once the field is drawn.
  useLayoutEffect(() => {
    const f = focusNext.current;
    if (f === null) return;
    const el = f === 'body' ? body.current : inputs.current[f];
    if (!el) return;
    focusNext.current = null;
    el.focus({ preventScroll: true });
    if (el === body.current) {
      const at = caret.current ?? 0;
      caret.current = null;
      el.setSelectionRange(at, at);
      if (at === 0) el.scrollTop = 0;
    }
  });

  const removeFile = (i: number) => change({ files: current().files.filter((_, j) => j !== i) });

  return {
    values, account, extra, saved, change, chooseAccount, addFiles, removeFile,
    inputs, body, picker,
  };
}
