// Snippet placeholders: {first_name}, {last_name}, {name}, {email}, {my_name} and {date}.
import type { EmailAddress } from '../../shared/ipc/types';

/** The recipient's name: its display name, else its address before the "@", else empty. */
function recipientName(r: EmailAddress | null): string {
  if (!r) return '';
  if (r.name) return r.name;
  return r.email.split('@')[0];
}

/** `body` with each known "{word}" filled in; an unknown one stays as typed, braces included. */
export function expandPlaceholders(body: string, recipient: EmailAddress | null, myName: string, date: Date): string {
  const name = recipientName(recipient);
  const space = name.indexOf(' ');
  const values: Record<string, string> = {
    first_name: space < 0 ? name : name.slice(0, space),
    last_name: space < 0 ? '' : name.slice(space + 1),
    name,
    email: recipient?.email ?? '',
    my_name: myName,
    date: date.toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' }),
  };
  return body.replace(/\{(\w+)\}/g, (whole, word: string) => (Object.hasOwn(values, word) ? values[word] : whole));
}
