// One message body in an isolated frame: no scripts, no navigation, sized to its content.

import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { MessageBody } from '../../shared/ipc/types';
import { listenUnhandledKeys, openUrl } from '../../shared/ipc/client';
import type { ReadingSettings } from '../../shared/format/readingFonts';
import { buildReadingStyle } from './frameStyle';

const OPENABLE = /^(https?|mailto):/i;

export function MessageFrame({ body, reading }: { body: MessageBody; reading: ReadingSettings }) {
  const ref = useRef<HTMLIFrameElement>(null);
  const stand = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(120);
  // A hidden pane (the list is showing) builds no frame document: moving through the list stays
  // cheap, and the frame is made when the pane shows.
  const [shownHtml, setShownHtml] = useState<string | null>(null);
  const ready = shownHtml === body.html;

  useLayoutEffect(() => {
    if (ready) return;
    const el = stand.current;
    if (!el) return;
    // The first observation tells whether the pane is showing, without forcing a layout.
    const ro = new ResizeObserver(entries => {
      const r = entries[entries.length - 1].contentRect;
      if (r.width === 0 && r.height === 0) return;
      ro.disconnect();
      setShownHtml(body.html);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ready, body.html]);
  const current = useRef(reading);
  current.current = reading;

  const restyle = () => {
    const want = current.current;
    buildReadingStyle(want).then(css => {
      const now = current.current;
      if (now.font !== want.font || now.size !== want.size) return;
      const doc = ref.current?.contentDocument;
      if (!doc?.head) return;
      let el = doc.getElementById('vl-read');
      if (!el) {
        el = doc.createElement('style');
        el.id = 'vl-read';
        doc.head.appendChild(el);
      }
      el.textContent = css;
    }, () => {});
  };

  useLayoutEffect(() => {
    const frame = ref.current;
    if (!frame || !ready) return;
    let doc: Document | null = null;
    let ro: ResizeObserver | null = null;
    const onClick = (e: MouseEvent) => {
      const t = e.target as Element | null;
      const a = t && typeof t.closest === 'function' ? t.closest('a[href]') : null;
      if (!a) return;
      e.preventDefault();
      const href = a.getAttribute('href') ?? '';
      if (OPENABLE.test(href)) void openUrl(href).catch(() => {});
    };
    // Keys pressed while the focus is inside the message (after a click in its text) still
    // reach the page's commands: they go on from the frame element, and a command that takes
    // one keeps the frame from acting on it too.
    const forward = (e: KeyboardEventInit) => frame.dispatchEvent(new KeyboardEvent('keydown', {
      key: e.key, code: e.code, metaKey: e.metaKey, ctrlKey: e.ctrlKey, altKey: e.altKey,
      shiftKey: e.shiftKey, repeat: e.repeat, isComposing: e.isComposing, bubbles: true, cancelable: true,
    }));
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null; // of the frame's realm: no instanceof
      if (t && (t.isContentEditable || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA')) return;
      if (!forward(e)) e.preventDefault();
    };
    // In the desktop shell (WebKit) the frame's document runs none of these listeners, scripts being
    // off in it: the shell tells the page each key the web content left unhandled instead.
    let unlisten: (() => void) | null = null;
    let ended = false;
    const unhandled = listenUnhandledKeys((key) => {
      if (frame.ownerDocument.activeElement === frame) forward(key);
    });
    unhandled?.then((stop) => { if (ended) stop(); else unlisten = stop; }, () => {});
    const detach = () => {
      ro?.disconnect();
      ro = null;
      doc?.removeEventListener('click', onClick, true);
      doc?.removeEventListener('keydown', onKey);
      doc = null;
    };
    const onLoad = () => {
      detach();
      doc = frame.contentDocument;
      if (!doc) return;
      const root = doc.documentElement;
      setHeight(root.scrollHeight);
      ro = new ResizeObserver(() => setHeight(root.scrollHeight));
      ro.observe(root);
      doc.addEventListener('click', onClick, true);
      if (!unhandled) doc.addEventListener('keydown', onKey);
      restyle();
    };
    frame.addEventListener('load', onLoad);
    return () => {
      frame.removeEventListener('load', onLoad);
      detach();
      ended = true;
      unlisten?.();
    };
    // The listeners belong to one document, so they follow the html.
  }, [ready, body.html]);

  useEffect(restyle, [reading.font, reading.size]);

  if (!ready) return <div ref={stand} className="mail" />;
  return (
    <iframe ref={ref} className="mail" title="Message" srcDoc={body.html} sandbox="allow-same-origin"
      style={{ height }} />
  );
}
