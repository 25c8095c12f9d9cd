// Deterministic sample mail: every field of a generated thread is a pure function of its index and
// the clock base, so any number of threads costs no memory.
import type { AttachmentMeta, EmailAddress, Label, MessageDetail, Snippet, Split, StorageUse, ThreadRow } from '../shared/ipc/types';

/** A number in [0, 1) from a thread index and a salt, in unsigned 32-bit arithmetic. */
export function sampleHash(index: number, salt: number): number {
  let h = (Math.imul((index ^ 2654435769) >>> 0, 2246822507) ^ Math.imul((salt + 1) >>> 0, 3266489909)) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 2146121005) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 2221713035) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return h / 4294967296;
}

export const SALT = { split: 1, sender: 2, subject: 3, date: 4, count: 5, unread: 6, attachment: 7, account: 8 } as const;

/** Milliseconds since the epoch when the script loaded, rounded down to the minute. */
export const CLOCK_BASE = Math.floor(Date.now() / 60000) * 60000;

export const SAMPLE_ACCOUNTS = [
  { id: 1, name: 'Sample mail', email: 'you@sample.example' },
  { id: 2, name: 'Sample mail', email: 'you@work.example' },
] as const;

export function sampleAccount(id: number) {
  return SAMPLE_ACCOUNTS.find((a) => a.id === id) ?? SAMPLE_ACCOUNTS[0];
}

export const SPLIT_ORDER = ['people', 'notifications', 'newsletters', 'receipts', 'calendar', 'other'] as const;
const SPLIT_THRESHOLDS = [0.32, 0.56, 0.72, 0.84, 0.92, 1];

interface Entry { name: string; email: string; subject: string; snippet: string }

const PEOPLE: [string, string][] = [
  ['Mira Okafor', 'mira.okafor@example.com'],
  ['Jonas Weber', 'jonas@example.org'],
  ['Lena Petrova', 'lena.petrova@example.net'],
  ['Tomas Reyes', 'tomas.reyes@example.com'],
  ['Aiko Tanaka', 'aiko@example.org'],
  ['Priya Nair', 'priya.nair@example.net'],
  ['Sam Holloway', 'sam.holloway@example.com'],
  ['Elif Demir', 'elif.demir@example.org'],
  ['Noah Lindqvist', 'noah@example.net'],
  ['Grace Mbeki', 'grace.mbeki@example.com'],
];

const PEOPLE_SUBJECTS: [string, string][] = [
  ['Contract draft for review', 'I marked the two clauses I am unsure about. Could you look before Friday?'],
  ['Meeting time next week', 'Would Tuesday at ten work for you, or is Thursday better?'],
  ['Photos from the weekend', 'Here are the best ones from the lake. The light was lovely on Sunday.'],
  ['Dinner on Saturday?', 'We are thinking of the new place by the river. Are you free around seven?'],
  ['Quick question about the budget', 'Is the travel line meant to cover the conference as well?'],
  ['Notes from our call', 'I wrote up what we agreed so nothing gets lost. Add anything I missed.'],
  ['Book recommendation', 'You asked what I was reading. This one kept me up two nights in a row.'],
  ['Moving the review', 'Something came up on Wednesday. Can we push the review to Friday morning?'],
  ['Thank you', 'Thanks again for your help with the move. We owe you a proper dinner.'],
  ['Plans for the trip', 'I found two options for the flight to Lisbon. Which do you prefer?'],
];

const CATALOGUES: Record<string, Entry[]> = {
  notifications: [
    { name: 'Account Security', email: 'security@accounts.example', subject: 'New sign-in on a Linux computer', snippet: 'We noticed a new sign-in to your account. If this was you, there is nothing to do.' },
    { name: 'Parcel Post', email: 'track@parcel.example', subject: 'Your parcel is out for delivery', snippet: 'It should arrive today between 10:00 and 14:00.' },
    { name: 'Cloud Drive', email: 'no-reply@drive.example', subject: 'Your password was changed', snippet: 'The password for your account was changed a few minutes ago.' },
  ],
  newsletters: [
    { name: 'The Slow Reader', email: 'letters@slowreader.example', subject: 'This week: the long essay returns', snippet: 'Five pieces worth your evening, and one short poem.' },
    { name: 'Garden Notes', email: 'hello@gardennotes.example', subject: 'What to plant before the frost', snippet: 'Garlic, broad beans and a few hardy greens still have time.' },
    { name: 'Weekly Field Guide', email: 'guide@fieldguide.example', subject: 'Birds to watch for in autumn', snippet: 'The migration is under way. Here is what to look for near water.' },
  ],
  receipts: [
    { name: 'Skyline Air', email: 'receipts@skylineair.example', subject: 'Your flight receipt', snippet: 'Booking reference K7Q2LP. Total paid 214.60 EUR.' },
    { name: 'Rail Connect', email: 'tickets@railconnect.example', subject: 'Your train ticket', snippet: 'Seat 42, coach 7. Show this ticket on your phone.' },
    { name: 'Corner Shop', email: 'orders@cornershop.example', subject: 'Order confirmation 48213', snippet: 'Thanks for your order. The invoice is attached: total 36.90 EUR, paid by card.' },
    { name: 'Harbour Hotel', email: 'stay@harbourhotel.example', subject: 'Room booking paid', snippet: 'Two nights from Friday. Payment received, nothing more to pay on arrival.' },
  ],
  calendar: [
    { name: 'Mira Okafor', email: 'mira.okafor@example.com', subject: 'Invitation: Planning review, Thursday 10:00', snippet: 'You have been invited to a meeting. Join from the link in the invitation.' },
    { name: 'Jonas Weber', email: 'jonas@example.org', subject: 'Invitation: Project call, Monday 15:30', snippet: 'A short call to agree the next steps.' },
  ],
  other: [
    { name: 'Survey Desk', email: 'responses@surveydesk.example', subject: 'Your survey response was recorded', snippet: 'Thanks for taking part. Results will be shared next month.' },
    { name: 'City Library', email: 'loans@citylibrary.example', subject: 'Books due back soon', snippet: 'Two of your borrowed books are due on Monday. You can renew them online.' },
  ],
};

const PARAGRAPHS: Record<string, string> = {
  people: 'Let me know what you think when you have a moment.\n\nNo rush on this, next week is fine.',
  notifications: 'This is an automatic message. Replies to this address are not read.',
  newsletters: 'You receive this letter because you subscribed on our site. You can leave at any time.',
  receipts: 'Keep this message for your records. Questions about your purchase go to our help desk.',
  calendar: 'Accept or decline from your calendar. The organiser will see your answer.',
  other: 'This message was sent to you as part of a service you use.',
};

export function splitIndexOf(i: number): number {
  const h = sampleHash(i, SALT.split);
  for (let k = 0; k < SPLIT_THRESHOLDS.length; k++) if (h < SPLIT_THRESHOLDS[k]) return k;
  return SPLIT_THRESHOLDS.length - 1;
}

export function accountOf(i: number): number {
  return sampleHash(i, SALT.account) < 0.35 ? 2 : 1;
}

function pick<T>(list: readonly T[], i: number, salt: number): T {
  return list[Math.floor(sampleHash(i, salt) * list.length)];
}

/** The generated row of thread index i (0-based; its id is i + 1). */
export function generatedRow(i: number): ThreadRow {
  const k = splitIndexOf(i);
  const splitId = SPLIT_ORDER[k];
  let senderName: string, senderEmail: string, subject: string, snippet: string;
  if (splitId === 'people') {
    [senderName, senderEmail] = pick(PEOPLE, i, SALT.sender);
    [subject, snippet] = pick(PEOPLE_SUBJECTS, i, SALT.subject);
  } else {
    const e = pick(CATALOGUES[splitId], i, SALT.sender);
    ({ name: senderName, email: senderEmail, subject, snippet } = e);
  }
  return {
    id: i + 1,
    accountId: accountOf(i),
    subject,
    senderName,
    senderEmail,
    snippet,
    lastDate: CLOCK_BASE - i * 420000 - Math.floor(sampleHash(i, SALT.date) * 419999),
    messageCount: splitId === 'people' ? 1 + Math.floor(sampleHash(i, SALT.count) * 4) : 1,
    unread: sampleHash(i, SALT.unread) < (i < 40 ? 0.5 : 0.04),
    hasAttachments: splitId === 'receipts' && sampleHash(i, SALT.attachment) < 0.5,
    splitId,
    snoozedUntil: null,
    inInbox: true,
    starred: false,
  };
}

/** Every distinct word that keyword search reads in generated mail (names, subjects, snippets), lower-cased. */
export function sampleWords(): string[] {
  const texts = [
    ...PEOPLE.map(([name]) => name),
    ...PEOPLE_SUBJECTS.flat(),
    ...Object.values(CATALOGUES).flatMap((list) => list.flatMap((e) => [e.name, e.subject, e.snippet])),
  ];
  return [...new Set(texts.join(' ').toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [])];
}

export function bodyText(row: ThreadRow): string {
  const para = PARAGRAPHS[row.splitId] ?? PARAGRAPHS.other;
  return `${row.snippet}\n\n${para}\n\n${row.senderName}`;
}

/** The messages of an opened thread, oldest first. */
export function threadMessages(row: ThreadRow, labels: string[]): MessageDetail[] {
  const n = row.messageCount;
  const account = sampleAccount(row.accountId);
  const me: EmailAddress = { name: account.name, email: account.email };
  const them: EmailAddress = { name: row.senderName, email: row.senderEmail };
  const domain = row.senderEmail.slice(row.senderEmail.indexOf('@') + 1);
  const out: MessageDetail[] = [];
  for (let j = 0; j < n; j++) {
    const fromAccount = (n - 1 - j) % 2 === 1;
    const attachments: AttachmentMeta[] =
      j === 0 && row.hasAttachments
        ? [{ id: row.id, filename: 'receipt.pdf', mimeType: 'application/pdf', size: 48211, inline: false, contentId: null }]
        : [];
    out.push({
      id: row.id * 10 + j,
      threadId: row.id,
      from: fromAccount ? me : them,
      to: [fromAccount ? them : me],
      cc: [],
      subject: j === 0 ? row.subject : `Re: ${row.subject}`,
      date: row.lastDate - (n - 1 - j) * 3600000,
      snippet: row.snippet,
      unread: j === n - 1 ? row.unread : false,
      labels: [...labels],
      attachments,
      listUnsubscribe: row.splitId === 'newsletters' ? `<mailto:leave@${domain}>` : null,
      hasCalendar: row.splitId === 'calendar',
    });
  }
  return out;
}

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const MESSAGE_STYLE =
  'html,body{margin:0}' +
  "body{padding:16px;font:14px/1.55 -apple-system,BlinkMacSystemFont,'Helvetica Neue',Arial,sans-serif;overflow-wrap:anywhere}" +
  'img{max-width:100%;height:auto}' +
  '.vl-designed{background:#fff;color:#000;color-scheme:light}' +
  '.vl-plain{background:#fff;color:#0B1020}.vl-plain .vl-col{max-width:56ch}' +
  '.vl-text{white-space:pre-wrap;font:inherit;margin:0}' +
  '@media (prefers-color-scheme:dark){.vl-plain{background:#0B1020;color:#fff}.vl-plain a{color:inherit}}';

/** The complete document in which a message body is shown. */
export function messageDocument(content: string, designed: boolean, remote: boolean): string {
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data: cid:${remote ? ' https: http:' : ''}; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'">` +
    `<meta name="color-scheme" content="${designed ? 'light' : 'light dark'}">` +
    `<style>${MESSAGE_STYLE}</style></head>` +
    `<body class="${designed ? 'vl-designed' : 'vl-plain'}"><div class="vl-col">${content}</div></body></html>`
  );
}

export function plainDocument(text: string): string {
  return messageDocument(`<pre class="vl-text">${escapeHtml(text)}</pre>`, false, false);
}

/** The body of a message of a row; designed mail holds its header image back unless remote images are allowed. */
export function messageBody(row: ThreadRow, messageId: number, remoteAllowed: boolean) {
  const text = bodyText(row);
  if (row.splitId === 'newsletters' || row.splitId === 'receipts') {
    const domain = row.senderEmail.slice(row.senderEmail.indexOf('@') + 1);
    const parts = text.split('\n\n').map((p) => `<p style="color:#333">${escapeHtml(p)}</p>`).join('');
    const img = remoteAllowed ? `<img alt="" width="560" height="120" src="https://images.${domain}/header.png">` : '';
    const content =
      `<table width="100%" bgcolor="#f4f1ea" cellpadding="24"><tr><td>${img}` +
      `<h2 style="color:#2b2b2b;font:600 22px Georgia,serif">${escapeHtml(row.subject)}</h2>${parts}` +
      `<p><a href="https://${domain}/">View in browser</a></p></td></tr></table>`;
    return { messageId, html: messageDocument(content, true, remoteAllowed), hadRemoteContent: !remoteAllowed };
  }
  return { messageId, html: plainDocument(text), hadRemoteContent: false };
}

const SPLIT_DESCRIPTIONS: Record<string, string> = {
  people: 'Mail from people you write to.',
  notifications: 'Alerts and updates from services.',
  newsletters: 'Mail you subscribed to.',
  receipts: 'Orders, tickets and payments.',
  calendar: 'Invitations and changes to events.',
  other: 'Everything the other splits do not take.',
};

export function builtinSplits(): Split[] {
  return SPLIT_ORDER.map((id, position) => ({
    id,
    name: id[0].toUpperCase() + id.slice(1),
    position,
    builtin: true,
    query: null,
    description: SPLIT_DESCRIPTIONS[id],
  }));
}

export const SPLIT_EXPLANATIONS: Record<string, string> = {
  people: 'A person wrote it, and you have written back to them before.',
  notifications: 'Sent by a service, with no reply expected.',
  newsletters: 'It has a List-Unsubscribe header and arrives on a schedule.',
  receipts: 'It has an order number and a total.',
  calendar: 'It carries a calendar invitation.',
  other: 'No stronger signal matched.',
};

export const LABEL_NAMES = ['Travel', 'Finance', 'Family', 'Projects'];

export function accountLabels(accountId: number): Label[] {
  return LABEL_NAMES.map((name) => ({ accountId, id: name, name, kind: 'user', color: null }));
}

export function initialSnippets(): Snippet[] {
  return [
    { id: 1, name: 'Thanks', shortcut: 'thx', body: 'Thanks, {first_name}. That works for me.' },
    { id: 2, name: 'Call', shortcut: 'call', body: 'Hi {first_name}, could we talk this through on a call this week?' },
    { id: 3, name: 'Received', shortcut: 'got', body: 'Got it, {first_name}. I will reply by {date}.' },
  ];
}

export const STORAGE_FIGURES: StorageUse = {
  dbBytes: 14200000,
  freeBytes: 0,
  textBytes: 6100000,
  indexBytes: 3900000,
  messages: 400,
  messagesWithText: 400,
  attachmentBytes: 0,
};
