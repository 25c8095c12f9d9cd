// Address lists as the user types and reads them: "Ann Lee <ann@x.test>, bob@y.test".
import type { EmailAddress } from '../ipc/types';

// A display name, then an address in angle brackets at the very end.
const NAMED = /^(.*?)\s*<([^>]+)>$/s;

/**
 * The addresses of a typed list, split at every "," and ";" (a display name holding a comma is
 * split too). Quotes leave the name; nothing checks that an address is well formed.
 */
export function parseAddresses(text: string): EmailAddress[] {
  return text.split(/[,;]/).map((p) => p.trim()).filter((p) => p !== '').map((piece) => {
    const m = NAMED.exec(piece);
    if (!m) return { name: null, email: piece };
    const name = m[1].replace(/"/g, '').trim();
    return { name: name === '' ? null : name, email: m[2].trim() };
  });
}

export function formatAddress(a: EmailAddress): string {
  return a.name ? `${a.name} <${a.email}>` : a.email;
}

export function formatAddresses(list: readonly EmailAddress[]): string {
  return list.map(formatAddress).join(', ');
}
