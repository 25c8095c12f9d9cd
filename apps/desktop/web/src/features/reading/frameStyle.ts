// The reading style written into message frames: the reading font's files as data: URLs, and the
// font and size of plain mail.
import { type ReadingSettings, SYSTEM_STACK, fontById } from '../../shared/format/readingFonts';

const fontFiles = new Map<string, Promise<string>>();

/** A font file of the page's own as a data: URL; read once per page life, failures included. */
export function fontDataUrl(url: string, fetcher: typeof fetch = fetch): Promise<string> {
  let p = fontFiles.get(url);
  if (!p) {
    p = fetcher(url).then(r => {
      if (!r.ok) throw new Error(`${r.status}`);
      return r.blob();
    }).then(blob => new Promise<string>((res, rej) => {
      const fr = new FileReader();
      fr.onload = () => res(String(fr.result));
      fr.onerror = () => rej(fr.error);
      fr.readAsDataURL(blob);
    }));
    p.catch(() => {});
    fontFiles.set(url, p);
  }
  return p;
}

/** The reading style written into a frame; rejects when a font file cannot be read. */
export async function buildReadingStyle(r: ReadingSettings,
  load: (url: string) => Promise<string> = fontDataUrl): Promise<string> {
  const font = fontById(r.font);
  const faces: string[] = [];
  for (const f of font.files) {
    const data = await load(f.url);
    faces.push(`@font-face{font-family:"VL Read";font-weight:${f.weight};src:url("${data}") format("woff2")}`);
  }
  const family = font.files.length ? `"VL Read", ${SYSTEM_STACK}` : font.family;
  return faces.join('') +
    `.vl-plain{font-weight:400;font-size:${r.size}px;line-height:1.5;font-family:${family}}` +
    '.vl-plain .vl-col{max-width:65ch}';
}
