// The reading pane of the window: loads the focused thread (and its neighbours a moment later),
// asks why a message sits in its split, and hands the pane what to show.
import { type RefObject, useEffect } from 'react';
import { keyText } from '../../shared/commands/registry';
import { errorText } from '../../shared/format/errors';
import { ipc } from '../../shared/ipc/client';
import { details, detailsVersion } from '../../shared/mail/loaded';
import { navigation, useCurrentModel } from '../../shared/state/navigation';
import { settings } from '../../shared/state/settings';
import { useStore } from '../../shared/store';
import { showError, showToast } from '../../shared/state/notices';
import { ReadingPane } from './ReadingPane';
import { reading, setBodyOverride, setExplanation, shown } from '../../shared/state/reading';

const PREFETCH_MS = 80;
const EXPLAIN_MS = 60;

export function ReadingView({ paneRef }: { paneRef: RefObject<HTMLElement | null> }) {
  const model = useCurrentModel();
  const focus = useStore(navigation, (n) => n.focus);
  const view = useStore(navigation, (n) => n.view);
  const searching = useStore(navigation, (n) => n.search !== null);
  const font = useStore(settings, (s) => s.readingFont);
  const size = useStore(settings, (s) => s.readingSize);
  const explanation = useStore(reading, (r) => r.explanation);
  useStore(reading, (r) => r.bodyOverride);
  useStore(detailsVersion);

  const row = model.rows[focus] ?? null;
  const entry = row ? details.peek(row.id) : undefined;
  const { detail, body, error } = shown();

  // Load the focused thread, then its neighbours a moment later.
  useEffect(() => {
    if (!row) return;
    if (!details.peek(row.id)) details.load(row.id).catch(() => {});
    const at = focus;
    const t = setTimeout(() => {
      for (const i of [at + 1, at - 1]) {
        const next = model.rows[i];
        if (next && !next.bodyPending) details.load(next.id).catch(() => {});
      }
    }, PREFETCH_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [row?.id, entry === undefined]);

  // Another message picked in the thread stays in view while the thread reloads.
  useEffect(() => setBodyOverride(null), [row?.id]);

  // "Why here", only in split views.
  const splitView = view.kind === 'split' && !searching;
  useEffect(() => {
    if (!splitView || !body) return;
    if (reading.get().explanation?.messageId === body.messageId) return;
    const id = body.messageId;
    const t = setTimeout(() => {
      ipc.explainTriage(id).then((text) => setExplanation({ messageId: id, text }), () => {});
    }, EXPLAIN_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [body?.messageId, view, searching]);

  const why = explanation && body && explanation.messageId === body.messageId && splitView ? `Why here: ${explanation.text}` : null;
  return (
    <ReadingPane
      detail={detail}
      body={body}
      why={why}
      error={error !== undefined ? `The thread did not load: ${error}. Press ${keyText('next')} then ${keyText('prev')} to try again.` : null}
      paneRef={paneRef}
      reading={{ font, size }}
      onShowMessage={(id) =>
        ipc.getMessageBody(id).then(setBodyOverride, (e) => showError(`The message did not load: ${errorText(e)}. Click it again.`))
      }
      onOpenAttachment={(messageId, a) => {
        showToast({ text: `Opening ${a.filename}.` });
        ipc.openAttachment(messageId, a.id).catch((e) =>
          showError(`${a.filename} did not open: ${errorText(e)}. Click it to try again.`),
        );
      }}
    />
  );
}
