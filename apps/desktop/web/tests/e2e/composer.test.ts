// The composer in Chromium against the demo core: written by the keyboard alone, saved on its own,
// closed with Escape, snippets typed in, replies quoting the message, and a composer opened over
// another keeping the first one's changes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

type Page = import('playwright-core').Page;

let b: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { b = await startBrowser(); });
afterAll(async () => { await b?.close(); });

const open = () => b.openMailbox();
const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  return el?.id || el?.getAttribute('aria-label') || el?.className || '';
});
const value = (page: Page, sel: string) => page.$eval(sel, (e) => (e as HTMLInputElement).value);
const toastText = (page: Page) => page.waitForSelector('.toast .text').then((t) => t.textContent());
const BODY = '.compose textarea';
/** C, then each text typed into To, Subject and the body in turn (Tab between them). */
async function write(page: Page, ...fields: string[]) {
  await page.keyboard.press('c');
  await page.waitForSelector('.compose');
  for (const [i, text] of fields.entries()) {
    if (i > 0) await page.keyboard.press('Tab');
    await page.keyboard.type(text);
  }
}
/** Picks the snippet whose name is typed in the open snippet picker. */
async function pickSnippet(page: Page, name: string) {
  await page.waitForSelector('.field-host:not(.off) input[placeholder="Insert snippet"]');
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.field-host:not(.off)', { state: 'detached' });
}
/** Waits until a row of the list shown holds the text. */
const rowWith = (page: Page, text: string) =>
  page.waitForFunction((t) => [...document.querySelectorAll('.row')].some((r) => r.textContent?.includes(t)), text);
async function sendNow(page: Page) {
  await page.keyboard.press('Control+Enter');
  await page.waitForSelector('.compose', { state: 'detached' });
}

describe('composer', () => {
  it('C opens it in To; Tab walks the fields; typing saves a draft; Escape closes it, saving the changes', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('c');
    await page.waitForSelector('.compose');
    expect(await focused(page)).toBe('c-to');
    await page.keyboard.type('"Ann Lee" <ann@x.test>');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('c-subject');
    await page.keyboard.type('Lunch');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Message');
    await page.keyboard.type('Friday at noon?');
    expect(await page.$eval('.compose .foot', (e) => (e as HTMLElement).innerText.trim())).toBe('Ctrl+Enter Send');
    await page.waitForFunction(() => document.querySelector('.compose .saved:not(.off)')?.textContent === 'Draft saved.', null, { timeout: 10_000 });

    await page.keyboard.press('Escape');
    await page.waitForSelector('.compose', { state: 'detached' });
    expect(await toastText(page)).toBe('Draft saved.');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('list');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a ";" starting a word offers the snippets and the chosen one replaces it, filled in for the recipient', async () => {
    const { page, problems } = await open();
    await write(page, 'bob.ray@y.test', '', 'a;b '); // inside a word: no picker
    expect(await page.$('.field-host:not(.off)')).toBeNull();
    await page.keyboard.type(';');
    await pickSnippet(page, 'thanks');
    expect(await value(page, BODY)).toBe('a;b Thanks, bob.ray. That works for me.');
    expect(await focused(page)).toBe('Message');
    await page.keyboard.type('!');
    expect(await value(page, BODY)).toBe('a;b Thanks, bob.ray. That works for me.!');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a reply opens with the quoted message and the cursor above it; an untouched one closes silently', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('r');
    await page.waitForSelector('.compose');
    expect(await focused(page)).toBe('Message');
    expect(await value(page, '#c-subject')).toMatch(/^Re: /);
    expect(await value(page, '#c-to')).not.toBe('');
    const body = await value(page, BODY);
    expect(body).toMatch(/wrote:\n> /);
    expect(await page.$eval(BODY, (e) => (e as HTMLTextAreaElement).selectionStart)).toBe(0);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.compose', { state: 'detached' });
    expect(await page.$('.toast')).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });

  // Each way of opening another composer while a changed one is open, before its autosave.
  const changedReply = async (page: Page) => {
    await page.keyboard.press('r');
    await page.waitForSelector('.compose');
    await page.keyboard.type('See you there.');
  };
  const fromPalette = (row: string) => async (page: Page) => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('.field-host:not(.off)');
    await page.keyboard.type(row);
    await page.keyboard.press('Enter');
  };
  it.each([
    ['New message from the palette', changedReply, fromPalette('new message'), ''],
    ['Reply all from the palette', changedReply, fromPalette('reply all'), 'Re: '],
    ['C typed on the From choice', async (page: Page) => {
      await write(page, 'ann@x.test', 'See you there.');
    }, async (page: Page) => {
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      expect(await focused(page)).toBe('c-from');
      await page.keyboard.press('c');
    }, ''],
  ])('opening a composer over a changed one by %s saves the first before the second opens', async (_, start, openAnother, subject) => {
    const { page, problems } = await open();
    await start(page);
    await openAnother(page);
    expect(await toastText(page)).toBe('Draft saved.');
    await page.waitForFunction(() => (document.querySelector('.compose textarea') as HTMLTextAreaElement | null)?.value.startsWith('See you') === false
      && (document.querySelector('#c-subject') as HTMLInputElement | null)?.value.startsWith('See you') === false);
    expect((await value(page, '#c-subject')).startsWith(subject)).toBe(true);
    // The changed one is in Drafts.
    await page.keyboard.press('Escape');
    await page.keyboard.press('g');
    await page.keyboard.press('d');
    await rowWith(page, 'See you there.');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Ctrl+Enter needs a recipient, then sends; Z within the sending time brings the composer back unsent', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('c');
    await page.waitForSelector('.compose');
    await page.keyboard.press('Control+Enter');
    expect(await toastText(page)).toBe('The message has no recipient. Type one in To, then press Ctrl+Enter.');
    await page.keyboard.type('ann@x.test');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Plans');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Soon.');
    await page.keyboard.press('Control+Enter');
    await page.waitForSelector('.compose', { state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'Sending.');
    expect(await page.$eval('.toast kbd', (e) => e.textContent)).toBe('Z');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('list');
    await page.keyboard.press('z');
    await page.waitForSelector('.compose');
    await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'Not sent.');
    expect([await value(page, '#c-to'), await value(page, '#c-subject'), await value(page, BODY)]).toEqual(['ann@x.test', 'Plans', 'Soon.']);
    expect(await focused(page)).toBe('Message');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Ctrl+Shift+C adds Cc in the Tab order; Ctrl+Shift+A attaches picked files', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('c');
    await page.waitForSelector('.compose');
    await page.keyboard.press('Control+Shift+c');
    expect(await focused(page)).toBe('c-cc');
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('c-to');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Control+Shift+a')]);
    expect(chooser.isMultiple()).toBe(true);
    await chooser.setFiles([
      { name: 'notes.bin', mimeType: '', buffer: Buffer.alloc(1536) },
      { name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') },
    ]);
    const files = () => page.$$eval('.compose .files > span', (els) => els.map((e) => e.textContent));
    await page.waitForSelector('.compose .files');
    await expect.poll(files).toEqual(['notes.bin', 'plan.txt']);
    await page.waitForFunction(() => document.querySelector('.compose .saved:not(.off)')?.textContent === 'Draft saved.', null, { timeout: 10_000 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Ctrl+; offers the snippets at the cursor; files dropped on the form attach, the form marked while they hover', async () => {
    const { page, problems } = await open();
    await write(page, '"Lee, Ann" <ann@x.test>', '', 'Hello. ');
    await page.keyboard.press('Control+;');
    await pickSnippet(page, 'call');
    // The quoted name is one recipient, its first word the snippet's {first_name}.
    expect(await value(page, BODY)).toBe('Hello. Hi Lee,, could we talk this through on a call this week?');

    const drag = (type: string) => page.evaluate((t) => {
      const w = window as unknown as { __dt?: DataTransfer };
      if (!w.__dt) {
        w.__dt = new DataTransfer();
        w.__dt.items.add(new File(['x'.repeat(3000)], 'drop.txt', { type: 'text/plain' }));
        w.__dt.items.add(new File([new Uint8Array(10)], 'raw'));
      }
      document.querySelector('#c-subject')!.dispatchEvent(new DragEvent(t, { dataTransfer: w.__dt, bubbles: true, cancelable: true }));
    }, type);
    await drag('dragover');
    expect(await page.$('.compose.drop')).not.toBeNull();
    await drag('drop');
    await page.waitForSelector('.compose .files');
    await expect.poll(() => page.$$eval('.compose .files > span', (els) => els.map((e) => e.textContent))).toEqual([
      'drop.txt', 'raw',
    ]);
    expect(await page.$('.compose.drop')).toBeNull();
    await page.waitForFunction(() => document.querySelector('.compose .saved:not(.off)')?.textContent === 'Draft saved.', null, { timeout: 10_000 });
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the message goes out ten seconds after Ctrl+Enter: "Sent." and its row first in Sent', async () => {
    const { page, problems } = await open();
    await write(page, 'ann@x.test', 'Ten seconds');
    await sendNow(page);
    const sentAt = Date.now();
    await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'Sent.', null, { timeout: 20_000 });
    expect(Date.now() - sentAt).toBeGreaterThan(9_000);
    await page.keyboard.press('g');
    await page.keyboard.press('t');
    await page.waitForFunction(() => document.querySelector('#row-0')?.textContent?.includes('Ten seconds'));
    // Too late to take back.
    await page.keyboard.press('z');
    await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'It has already been sent. Press G T to see it.');
    expect(await page.$('.compose')).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  }, 40_000);

  it('another From for a draft brought back by Z, with nothing changed, saves it at once under that account', async () => {
    const { page, problems } = await open();
    await write(page, 'ann@x.test', 'Moving');
    await sendNow(page);
    await page.keyboard.press('z');
    await page.waitForSelector('.compose');
    expect(await value(page, '#c-from')).toBe('1');
    await page.selectOption('#c-from', '2');
    await page.waitForFunction(() => document.querySelector('.compose .saved:not(.off)')?.textContent === 'Draft saved.', null, { timeout: 10_000 });
    // Unchanged, it closes without a save; the draft is there, under the new account.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.compose', { state: 'detached' });
    await page.keyboard.press('g');
    await page.keyboard.press('d');
    await rowWith(page, 'Moving');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('show only you@work');
    await page.keyboard.press('Enter');
    await rowWith(page, 'Moving');
    expect(problems).toEqual([]);
    await page.close();
  });
});
