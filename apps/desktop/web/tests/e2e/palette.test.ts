// The command palette and its pickers in Chromium against the demo core: opened, filtered and worked
// by the keyboard alone, with the focus back in the list after each; and how fast it opens and filters.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

type Page = import('playwright-core').Page;

let b: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { b = await startBrowser(); });
afterAll(async () => { await b?.close(); });

const open = () => b.openMailbox();
// The palette stays in the document while closed: only the open host counts.
const OPEN = '.field-host:not(.off)';
const rows = (page: Page) => page.$$eval(`${OPEN} .res .title`, (els) => els.map((e) => e.textContent));
/** Every row of the list: only those in its view are drawn, so it is scrolled through. */
const allRows = (page: Page) => page.$eval(`${OPEN} .pal-list`, async (list) => {
  const seen = new Map<string, string>();
  for (let top = 0; ; top += 100) {
    list.scrollTop = top;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    for (const e of list.querySelectorAll('.res')) seen.set(e.id, e.querySelector('.title')!.textContent!);
    if (list.scrollTop + list.clientHeight >= list.scrollHeight) break;
  }
  list.scrollTop = 0;
  return [...seen.values()];
});
const activeRow = (page: Page) => page.$eval(`${OPEN} .res.on .title`, (e) => e.textContent);
const focusIsOnList = (page: Page) => page.evaluate(() => document.activeElement?.className === 'list');
const focusedRow = (page: Page) => page.$eval('.row.on', (e) => e.id);
const closed = (page: Page) => page.waitForSelector(OPEN, { state: 'detached' });

describe('command palette', () => {
  it('opens on Ctrl+K with every working command and its key, ranks as typed, and runs the chosen row', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('j');
    await page.keyboard.press('Control+k');
    await page.waitForSelector(OPEN);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('Type a command');
    expect(await page.$eval(`${OPEN} .pal`, (e) => e.getAttribute('aria-label'))).toBe('Type a command');
    expect(await page.$eval(`${OPEN} .pal-q kbd`, (e) => e.textContent)).toBe('Ctrl+K');
    const all = await allRows(page);
    expect(all.length).toBe(Number(await page.$eval(`${OPEN} .res`, (e) => e.getAttribute('aria-setsize'))));
    expect(all).toContain('Go to inbox');
    expect(all).not.toContain('Command palette'); // hidden
    expect(all).not.toContain('Send'); // only while composing
    expect(await page.$eval(`${OPEN} #${await page.$eval(`${OPEN} .res`, (e) => e.id)} kbd`, (e) => e.textContent))
      .toBe('E'); // the first row's key cap: Archive

    // j types into the palette and runs nothing.
    await page.keyboard.type('jz');
    expect(await rows(page)).toEqual([]);
    expect(await page.$eval(`${OPEN} .pal-empty`, (e) => e.textContent)).toBe('No command matches.');
    await page.keyboard.press('Enter'); // nothing to choose
    expect(await page.$(OPEN)).not.toBeNull();
    expect(await focusedRow(page)).toBe('row-1');

    await page.keyboard.press('Control+a');
    await page.keyboard.type('ar');
    expect(await activeRow(page)).toBe('Archive');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('gi');
    expect(await activeRow(page)).toBe('Go to inbox');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.view-title');
    expect(await page.$eval('.view-title', (e) => e.textContent)).toBe('Inbox.');
    expect(await focusIsOnList(page)).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('closes on Escape and on Ctrl+K, clearing what was typed, with the focus back on the list', async () => {
    const { page } = await open();
    await page.keyboard.press('j');
    for (const close of ['Escape', 'Control+k']) {
      await page.keyboard.press('Control+k');
      await page.waitForSelector(OPEN);
      expect(await page.$eval(`${OPEN} input`, (e: HTMLInputElement) => e.value)).toBe('');
      await page.keyboard.type('go');
      await page.keyboard.press(close);
      await page.waitForSelector(OPEN, { state: 'detached' });
      expect(await focusIsOnList(page)).toBe(true);
      expect(await focusedRow(page)).toBe('row-1');
    }
    await page.close();
  });

  it('a picker opened from a palette row works by keyboard and gives the focus back to the list', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('j');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('remove sample');
    expect(await activeRow(page)).toBe('Remove you@sample.example');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`${OPEN} .pal[aria-label^="Remove you@sample.example from this"]`);
    expect(await rows(page)).toEqual(['Remove you@sample.example', 'Keep it']);
    expect(await page.$eval(`${OPEN} .res`, (e) => e.className)).toBe('res on danger');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown'); // stays on the last
    expect(await activeRow(page)).toBe('Keep it');
    await page.keyboard.press('Enter');
    await closed(page);
    expect(await focusIsOnList(page)).toBe(true);
    expect(await focusedRow(page)).toBe('row-1');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('g n asks three questions and shows the new split; g r renames it; g x deletes it once confirmed', async () => {
    const { page, problems } = await open();
    const prompt = (placeholder: string) => page.waitForSelector(`${OPEN} input[placeholder="${placeholder}"]`);
    const tabs = () => page.$$eval('.tab[aria-selected="true"]', (els) => els.map((e) => e.firstChild?.textContent));
    const toast = (text: string) => page.waitForFunction((t) => document.querySelector('.toast .text')?.textContent === t, text);
    await page.keyboard.press('g');
    await page.keyboard.press('n');
    await prompt('Name the split');
    await page.keyboard.press('Enter'); // an answer is needed
    await prompt('Name the split');
    await page.keyboard.type('Receipts');
    await page.keyboard.press('Enter');
    await prompt('Describe what belongs in it, in one sentence');
    await page.keyboard.type('What I bought');
    await page.keyboard.press('Enter');
    await prompt('A search that fills it, like from:receipts@ (Enter to skip)');
    await page.keyboard.press('Enter');
    await closed(page);
    await toast('Created.');
    await expect.poll(tabs).toEqual(['Receipts']);

    await page.keyboard.press('g');
    await page.keyboard.press('r');
    await prompt('New name');
    expect(await page.$eval(`${OPEN} input`, (e: HTMLInputElement) => e.value)).toBe('Receipts');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Paid');
    await page.keyboard.press('Enter');
    await toast('Renamed.');
    await expect.poll(tabs).toEqual(['Paid']);

    await page.keyboard.press('g');
    await page.keyboard.press('x');
    await page.waitForSelector(`${OPEN} .pal[aria-label="Delete Paid? Its mail goes back to People."]`);
    expect(await rows(page)).toEqual(['Delete Paid', 'Keep it']);
    await page.keyboard.press('Enter');
    await toast('Deleted.');
    await expect.poll(tabs).toEqual(['People']);
    await page.keyboard.press('g');
    await page.keyboard.press('x');
    await toast('People is built in and stays. Press G N to make a new split.');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the label picker filters as typed and goes where chosen', async () => {
    const { page } = await open();
    await page.keyboard.press('g');
    await page.keyboard.press('l');
    await page.waitForSelector(`${OPEN} .pal[aria-label="Go to label"]`);
    expect(await rows(page)).toEqual(['Travel', 'Finance', 'Family', 'Projects']);
    await page.keyboard.type('fa');
    expect(await rows(page)).toEqual(['Family', 'Finance']);
    await page.keyboard.press('Control+n');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.view-title');
    expect(await page.$eval('.view-title', (e) => e.textContent)).toBe('Finance.');
    expect(await focusIsOnList(page)).toBe(true);
    await page.close();
  });

  it('measures opening to the painted frame and filtering per keystroke', async () => {
    const { page } = await open();
    await page.keyboard.press('j');
    // Built ahead of first use at the first idle moment.
    await page.waitForSelector('.field-host.off', { state: 'attached' });
    const figures = await page.evaluate(async () => {
      const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const list = document.querySelector('.list') as HTMLElement;
      const key = (target: EventTarget, k: string, ctrl = false) => target.dispatchEvent(new KeyboardEvent('keydown', {
        key: k, code: k === 'k' ? 'KeyK' : k, ctrlKey: ctrl, bubbles: true, cancelable: true,
      }));
      const open: number[] = [];
      const openFrame: number[] = [];
      let shownEachTime = true;
      for (let i = 0; i < 25; i++) {
        list.focus();
        await nextFrame();
        const t0 = performance.now();
        key(list, 'k', true);
        await Promise.resolve(); // the store's render is flushed in a microtask
        const host = document.querySelector('.field-host') as HTMLElement;
        void host.offsetHeight; // style and layout, as the frame would do them
        open.push(performance.now() - t0);
        shownEachTime &&= !host.classList.contains('off');
        await new Promise((r) => requestAnimationFrame(r));
        openFrame.push(performance.now() - t0);
        key(document.activeElement!, 'Escape');
        await nextFrame();
      }
      key(list, 'k', true);
      await nextFrame();
      const input = document.querySelector('.field-host:not(.off) input') as HTMLInputElement;
      const rowsBefore = Number(document.querySelector('.field-host:not(.off) .res')!.getAttribute('aria-setsize'));
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      const filter: number[] = [];
      const typed = 'send new mail from you by default';
      for (let round = 0; round < 3; round++) {
        for (let n = 0; n <= typed.length; n++) {
          const t0 = performance.now();
          setValue.call(input, typed.slice(0, n));
          input.dispatchEvent(new Event('input', { bubbles: true })); // rendered within the event
          void (document.querySelector('.field-host:not(.off) .pal') as HTMLElement).offsetHeight;
          filter.push(performance.now() - t0);
          await nextFrame();
        }
      }
      const rowsAfter = [...document.querySelectorAll('.field-host:not(.off) .res .title')].map((e) => e.textContent);
      return {
        open: median(open), openFrame: median(openFrame), filter: median(filter), filterMax: Math.max(...filter),
        rowsBefore, rowsAfter, shownEachTime,
        appOpen: median((window as any).__vlLatency.filter((s: { interaction: string }) => s.interaction === 'palette').map((s: { ms: number }) => s.ms)),
      };
    });
    // The figures are reported, not judged: a loaded machine must not fail the test.
    console.log(`palette: open to rendered and laid out ${figures.open.toFixed(2)} ms, to the next frame ${figures.openFrame.toFixed(2)} ms, ` +
      `key to second frame (the page's own measure) ${figures.appOpen} ms; filtering ${figures.rowsBefore} rows per keystroke ` +
      `${figures.filter.toFixed(2)} ms (slowest ${figures.filterMax.toFixed(2)} ms); medians`);
    expect(figures.shownEachTime).toBe(true);
    expect(figures.rowsBefore).toBeGreaterThan(40);
    // The shorter title of two equal matches ranks first.
    expect(figures.rowsAfter).toEqual(['Send new mail from you@work.example by default', 'Send new mail from you@sample.example by default']);
    expect(Number.isFinite(figures.open) && Number.isFinite(figures.filter)).toBe(true);
    await page.close();
  });
});
