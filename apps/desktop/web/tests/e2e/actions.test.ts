// Mailbox actions against the demo core: the list changes in the frame that follows the key, the
// toast offers the undo key, and undo brings the rows back where they were.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

let browser: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { browser = await startBrowser(); });
afterAll(async () => { await browser?.close(); });

async function inbox() {
  const app = await browser.openApp({ settings: { sampleMail: true } });
  const { page } = app;
  await page.waitForSelector('#row-0');
  await page.keyboard.press('g');
  await page.keyboard.press('i');
  await page.waitForFunction(() => document.querySelector('.view-title')?.textContent === 'Inbox.');
  await page.waitForSelector('#row-5');
  return app;
}

const labels = (page, selector: string): Promise<string[]> =>
  page.$$eval(selector, (rows) => rows.map((r) => r.getAttribute('aria-label')));

/**
 * Presses `key` and answers which of `watched` (row labels) the document still holds in the first
 * animation frame after it, that is in the first frame painted after the key.
 */
async function pressAndLook(page, key: string, watched: string[]): Promise<string[]> {
  await page.evaluate((w) => {
    (window as any).__frame = new Promise((done) => window.addEventListener('keydown', () => requestAnimationFrame(() => {
      const now = [...document.querySelectorAll('.row')].map((r) => r.getAttribute('aria-label'));
      done(w.filter((l) => now.includes(l)));
    }), { once: true }));
  }, watched);
  await page.keyboard.press(key);
  return page.evaluate(() => (window as any).__frame);
}

const toast = (page) => page.$eval('.toast', (t) => [t.querySelector('.text')?.textContent, t.querySelector('kbd')?.textContent ?? null]);

describe('archive and undo', () => {
  it('three selected threads leave in the first frame and come back to their places on z', async () => {
    const { page, problems } = await inbox();
    for (const key of ['x', 'j', 'x', 'j', 'x']) await page.keyboard.press(key);
    await page.locator('.status', { hasText: '3 selected.' }).waitFor();
    const before = await labels(page, '.row');
    const chosen = await labels(page, '.row.sel');
    expect(chosen).toEqual(before.slice(0, 3));

    expect(await pressAndLook(page, 'e', chosen)).toEqual([]);
    expect(await toast(page)).toEqual(['Archived.', 'Z']);
    expect(await page.$$('.row.sel')).toHaveLength(0);
    expect(await page.$eval('.status', (e) => e.textContent)).not.toContain('selected');
    // The core's change event refreshes the list; the rows stay gone.
    await page.waitForTimeout(400);
    expect((await labels(page, '.row')).filter((l) => chosen.includes(l))).toEqual([]);

    expect(await pressAndLook(page, 'z', chosen)).toEqual(chosen);
    expect(await toast(page)).toEqual(['Undone.', null]);
    expect((await labels(page, '.row')).slice(0, 3)).toEqual(chosen);
    // The focus is on the first of them.
    expect(await page.$eval('.row.on', (e) => e.getAttribute('aria-label'))).toBe(chosen[0]);
    // The core undid it too: the refresh that follows keeps them.
    await page.waitForTimeout(400);
    expect((await labels(page, '.row')).slice(0, before.length)).toEqual(before);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('takes back the newest action first: a delete, then a read mark, then nothing', async () => {
    const { page, problems } = await inbox();
    const unread = await page.$eval('.row.unread', (e) => Number(e.id.slice(4)));
    for (let i = 0; i < unread; i++) await page.keyboard.press('j');
    await page.waitForFunction((id) => document.querySelector('.row.on')?.id === `row-${id}`, unread);
    const focused = (await labels(page, '.row.on'))[0];

    // u marks the unread thread read in the first frame.
    expect(await pressAndLook(page, 'u', [focused])).toEqual([]);
    expect(await page.$eval('.row.on', (e) => e.classList.contains('unread'))).toBe(false);
    expect(await toast(page)).toEqual(['Read.', 'Z']);
    const read = (await labels(page, '.row.on'))[0];
    expect(await pressAndLook(page, '#', [read])).toEqual([]);
    expect(await toast(page)).toEqual(['Deleted.', 'Z']);

    await page.keyboard.press('z');
    await page.waitForFunction((l) => document.querySelector('.row.on')?.getAttribute('aria-label') === l, read);
    await page.keyboard.press('z');
    await page.waitForFunction((l) => document.querySelector('.row.on')?.getAttribute('aria-label') === l, focused);
    await page.keyboard.press('z');
    expect(await toast(page)).toEqual(['Nothing to undo.', null]);
    await page.waitForTimeout(400);
    expect(await page.$eval('.row.on', (e) => e.getAttribute('aria-label'))).toBe(focused);
    expect(problems).toEqual([]);
    await page.close();
  });
});
