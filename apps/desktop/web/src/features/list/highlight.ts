// A search hit's fragment comes as HTML in which mark elements are the only markup and everything
// else is escaped text. It is shown as text pieces, never as HTML: any other tag stays literal text.

export interface HighlightPart {
  text: string;
  marked: boolean;
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#x27': "'" };

const decode = (s: string) => s.replace(/&(amp|lt|gt|quot|#39|#x27);/g, (_, name: string) => ENTITIES[name]);

/** The fragment's text in pieces, each marked or not, in order; empty pieces are dropped. */
export function highlightParts(html: string): HighlightPart[] {
  const out: HighlightPart[] = [];
  let marked = false;
  for (const piece of html.split(/(<\/?mark>)/)) {
    if (piece === '<mark>' || piece === '</mark>') marked = piece === '<mark>';
    else if (piece !== '') out.push({ text: decode(piece), marked });
  }
  return out;
}
