// The composer in Chromium against the demo core: written by the keyboard alone, saved on its own,
// closed with Escape, snippets typed in, replies quoting the message, and a composer opened over
// another keeping the first one's changes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

type Page = import('playwright-core').Page;

let b: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { b = await startBrowser(); });
afterAll(async () => { await b?.close(); });

async function open() {
  const app = await b.openApp({ settings: { sampleMail: true } });
  await app.page.waitForSelector('#row-0');
  return app;
}
const focused = (page: Page) => page.evaluate(() => {
  const el = document.activeElement as HTMLElement | null;
  return el?.id || el?.getAttribute('aria-label') || el?.className || '';
});
const value = (page: Page, sel: string) => page.$eval(sel, (e) => (e as HTMLInputElement).value);
const toastText = (page: Page) => page.waitForSelector('.toast .text').then((t) => t.textContent());
const BODY = '.compose textarea';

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
    expect(await page.$eval('.compose .foot', (e) => e.textContent)).toBe('Ctrl+Enter Send');
    await page.waitForFunction(() => document.querySelector('.compose .saved')?.textContent === 'Draft saved.', null, { timeout: 10_000 });

    await page.keyboard.press('Escape');
    await page.waitForSelector('.compose', { state: 'detached' });
    expect(await toastText(page)).toBe('Draft saved.');
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('list');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a ";" starting a word offers the snippets and the chosen one replaces it, filled in for the recipient', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('c');
    await page.waitForSelector('.compose');
    await page.keyboard.type('bob.ray@y.test');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('a;b '); // inside a word: no picker
    expect(await page.$('.field-host:not(.off)')).toBeNull();
    await page.keyboard.type(';');
    await page.waitForSelector('.field-host:not(.off) input[placeholder="Insert snippet"]');
    await page.keyboard.type('thanks');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.field-host:not(.off)', { state: 'detached' });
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

  it('opening a composer over a changed one saves the first before the second opens', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('r');
    await page.waitForSelector('.compose');
    await page.keyboard.type('See you there.');
    // At once, before the autosave: a new message from the palette.
    await page.keyboard.press('Control+k');
    await page.waitForSelector('.field-host:not(.off)');
    await page.keyboard.type('new message');
    await page.keyboard.press('Enter');
    expect(await toastText(page)).toBe('Draft saved.');
    await page.waitForFunction(() => (document.querySelector('#c-subject') as HTMLInputElement | null)?.value === '');
    expect(await value(page, BODY)).toBe('');
    expect(await focused(page)).toBe('c-to');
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

  it('Ctrl+Shift+C adds Cc in the Tab order; Ctrl+Shift+A attaches picked files, each removable', async () => {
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
    expect(await files()).toEqual(['notes.bin · 2 KB Remove', 'plan.txt · 1 KB Remove']);
    await page.click('.compose .files > span:first-child button');
    expect(await files()).toEqual(['plan.txt · 1 KB Remove']);
    await page.waitForFunction(() => document.querySelector('.compose .saved')?.textContent === 'Draft saved.', null, { timeout: 10_000 });
    expect(problems).toEqual([]);
    await page.close();
  });
});

