// Search in Chromium against the demo core: typed, corrected, moved into and paged, saved and
// reopened, and more like this; by the keyboard alone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

type Page = import('playwright-core').Page;

let b: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { b = await startBrowser(); });
afterAll(async () => { await b?.close(); });

const open = () => b.openMailbox();

const found = (page: Page) => page.$eval('.query .found', (e) => e.textContent);
const marked = (page: Page) => page.$$eval('.list .row .pre mark', (els) => els.map((e) => e.textContent));
const activeClass = (page: Page) => page.evaluate(() => document.activeElement?.className ?? '');
const waitFound = (page: Page, text: string) =>
  page.waitForFunction((t) => document.querySelector('.query .found')?.textContent === t, text);

async function search(page: Page, query: string) {
  await page.keyboard.press('/');
  await page.waitForSelector('.query input:focus');
  await page.keyboard.type(query);
}

describe('search', () => {
  it('shows hits with their words marked and the count as the user types, and Esc goes back to the view', async () => {
    const { page, problems } = await open();
    await search(page, 'invoice');
    await page.waitForFunction(() => document.querySelectorAll('.list .row .pre mark').length > 0);
    expect(new Set(await marked(page))).toEqual(new Set(['invoice']));
    expect(await found(page)).toMatch(/^[1-9]\d* found\.$/);
    // Every row shown holds the word, and the fragment is text, not markup.
    const lines = await page.$$eval('.list .row .pre', (els) => els.map((e) => e.textContent ?? ''));
    expect(lines.every((l) => l.toLowerCase().includes('invoice'))).toBe(true);
    expect(await page.$eval('.vh', (e) => e.textContent)).toBe('Search');
    expect(await page.$eval('.query .btn kbd', (e) => e.textContent)).toBe('Ctrl+Shift+G');

    await page.keyboard.press('Escape');
    await page.waitForSelector('.tabs');
    expect(await page.$('.query')).toBeNull();
    expect(await activeClass(page)).toBe('list');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a misspelt word shows the corrected hits and says what it searched for', async () => {
    const { page, problems } = await open();
    await search(page, 'invocie');
    await page.waitForSelector('.query .fix');
    expect(await page.$eval('.query .fix', (e) => e.textContent)).toBe('Showing results for invoice.');
    await page.waitForFunction(() => document.querySelectorAll('.list .row .pre mark').length > 0);
    expect(new Set(await marked(page))).toEqual(new Set(['invoice']));
    // Nothing found: Enter asks Gmail in place of moving into an empty list.
    await page.keyboard.press('Control+a');
    await page.keyboard.type('qqqqqq');
    await waitFound(page, '0 found.');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.includes('Gmail found nothing more.'));
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Search');
    // A blank query empties the list and shows no count.
    await page.keyboard.press('Control+a');
    await page.keyboard.type('   ');
    await page.waitForSelector('.query .found', { state: 'detached' });
    expect(await page.$$('.list .row')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Enter moves into the results, which page past the ranked hits and count every match', async () => {
    const { page, problems } = await open();
    await search(page, 'the');
    // The larger pass fills its 200 and the list counts every match of the search view.
    await page.waitForFunction(() => Number(/^(\d+) found\.$/.exec(document.querySelector('.query .found')?.textContent ?? '')?.[1]) > 200);
    const total = Number((await found(page))!.split(' ')[0]);
    await page.keyboard.press('Enter');
    expect(await activeClass(page)).toBe('list');
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    expect(await page.$eval('.row.on', (e) => e.id)).toBe('row-2');
    // Scrolled to its end, the list loads rows until it holds every match.
    for (let i = 0; i < 20; i++) {
      await page.$eval('.list', (e) => { e.scrollTop = e.scrollHeight; });
      await page.waitForTimeout(100);
    }
    await page.waitForFunction((n) => document.getElementById(`row-${n - 1}`) !== null, total);
    expect(await page.$(`#row-${total}`)).toBeNull();
    // j in the list moves, it is not typed into the query.
    expect(await page.$eval('.query input', (e: HTMLInputElement) => e.value)).toBe('the');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('saves the shown search from the palette and reopens it from there', async () => {
    const { page, problems } = await open();
    await search(page, 'from:mira');
    await page.waitForFunction(() => /^[1-9]\d* found\.$/.test(document.querySelector('.query .found')?.textContent ?? ''));
    const count = await found(page);
    await page.keyboard.press('Control+k');
    await page.keyboard.type('save this search');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.field-host:not(.off) input[placeholder="Name the search for from:mira"]');
    await page.keyboard.type('Mira');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.includes('Saved.'));

    await page.keyboard.press('Escape'); // back to the view
    await page.waitForSelector('.tabs');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('search mira');
    await page.waitForFunction(() => document.querySelector('.field-host:not(.off) .res.on .title')?.textContent === 'Search Mira');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.query input');
    expect(await page.$eval('.query input', (e: HTMLInputElement) => e.value)).toBe('from:mira');
    await waitFound(page, count!);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('more like this shows a read-only titled search without the Gmail button', async () => {
    const { page, problems } = await open();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panes.opened .read');
    await page.keyboard.press('Shift+M');
    await page.waitForSelector('.query input[readonly]');
    expect(await page.$eval('.query input', (e: HTMLInputElement) => e.value)).toMatch(/^More like: /);
    expect(await page.$('.query .btn')).toBeNull();
    expect(await activeClass(page)).toBe('list');
    // The search command then starts a new, empty search.
    await page.keyboard.press('/');
    await page.waitForSelector('.query input:focus:not([readonly])');
    expect(await page.$eval('.query input', (e: HTMLInputElement) => e.value)).toBe('');
    expect(problems).toEqual([]);
    await page.close();
  });
});
