// Address lists as the user types and reads them: "Ann Lee <ann@x.test>, bob@y.test". A display
// name holding , ; < > " or \ is written quoted ("Doe, Jane" <jane@x.test>) and read back as one
// address, so a list survives being formatted and parsed again.
import type { EmailAddress } from '../ipc/types';

// A display name, then an address in angle brackets at the very end.
const NAMED = /^(.*?)\s*<([^>]+)>$/s;
// Characters that would split or end an unquoted name.
const NEEDS_QUOTES = /[,;<>"\\]/;
const QUOTED = /^"((?:[^"\\]|\\.)*)"$/s;

/**
 * The pieces of `text` between the "," and ";" that stand outside double quotes. A quote left open
 * protects nothing: the text is then split at every separator.
 */
function pieces(text: string): string[] {
  const out: string[] = [];
  let quoted = false;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted && c === '\\') i++;
    else if (c === '"') quoted = !quoted;
    else if (!quoted && (c === ',' || c === ';')) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  if (quoted) return text.split(/[,;]/);
  out.push(text.slice(start));
  return out;
}

/** A name as typed: a quoted one unescaped, any other with its stray quotes removed. */
function nameOf(raw: string): string | null {
  const t = raw.trim();
  const q = QUOTED.exec(t);
  const name = (q ? q[1].replace(/\\(.)/gs, '$1') : t.replace(/"/g, '')).trim();
  return name === '' ? null : name;
}

/**
 * The addresses of a typed list, split at every "," and ";" outside double quotes (an unquoted
 * display name holding a comma is split too). Nothing checks that an address is well formed.
 */
export function parseAddresses(text: string): EmailAddress[] {
  return pieces(text).map((p) => p.trim()).filter((p) => p !== '').map((piece) => {
    const m = NAMED.exec(piece);
    if (!m) return { name: null, email: piece };
    return { name: nameOf(m[1]), email: m[2].trim() };
  });
}

export function formatAddress(a: EmailAddress): string {
  if (!a.name) return a.email;
  const name = NEEDS_QUOTES.test(a.name) ? `"${a.name.replace(/[\\"]/g, '\\$&')}"` : a.name;
  return `${name} <${a.email}>`;
}

export function formatAddresses(list: readonly EmailAddress[]): string {
  return list.map(formatAddress).join(', ');
}
