// The key-hint footer, the sync status of a Gmail account (the demo core's scripted first sync), the
// progress and activity-log sheets and the settings sheet, in Chromium against the demo core.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startBrowser } from './harness.mjs';

type Browser = Awaited<ReturnType<typeof startBrowser>>;

const footer = (page: Page) => page.locator('footer.hints').evaluate((f) => [...f.querySelectorAll('span')].map((s) => s.textContent));
const stored = (page: Page, key: string) => page.evaluate((k) => JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}')[k], key);
const activeClass = (page: Page) => page.evaluate(() => document.activeElement?.className);
const today = () => Math.floor(Date.now() / 86_400_000);

describe('sheets and status', () => {
  let b: Browser;
  beforeAll(async () => {
    b = await startBrowser();
    await b.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  });
  afterAll(async () => {
    await b?.close();
  });

  it('the footer shows each context\'s keys, ranks x first after six uses, stores them, and turns off', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await expect.poll(() => footer(page)).toEqual(['E Archive', 'Enter Open', 'R Reply', 'Ctrl+K Commands']);
    for (let i = 0; i < 6; i++) await page.keyboard.press('x');
    // Uses show the next time the context is entered; a click opens without counting.
    await page.locator('.row').nth(2).click();
    await expect.poll(() => footer(page)).toEqual(['R Reply', 'E Archive', 'J Next', 'K Previous']);
    await page.keyboard.press('Escape');
    await expect.poll(() => footer(page)).toEqual(['X Select thread', 'E Archive', 'Enter Open', 'R Reply']);
    await expect.poll(() => stored(page, 'hints.usage'), { timeout: 5_000 })
      .toMatchObject({ list: { select: { [today()]: 6 } } });

    await page.keyboard.press('Control+,');
    const line = page.locator('.line', { hasText: 'Key hints at the bottom' });
    await line.getByRole('button', { name: 'Off' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('footer.hints').count()).toBe(0);
    expect(await stored(page, 'hints.shown')).toBe(false);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('with the footer off, a counted use keeps the stored history', async () => {
    const old = { list: { archive: { [today() - 1]: 3 } } };
    const { page } = await b.openApp({ settings: { sampleMail: true, 'hints.shown': false, 'hints.usage': old } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('x');
    await expect.poll(() => stored(page, 'hints.usage'), { timeout: 5_000 })
      .toEqual({ list: { archive: { [today() - 1]: 3 }, select: { [today()]: 1 } } });
    await page.close();
  });

  it('a Gmail account copying its last 30 days: banner, ring, progress sheet with its chart, log, focus back to the list', async () => {
    const { page, problems } = await b.openApp({ query: 'gmail=600000', settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    const banner = page.locator('.copying');
    await expect.poll(() => banner.textContent())
      .toBe('First sync: copying the last 30 days. 0 of 1,200. Mail appears here as it arrives.');
    const ring = page.locator('.rail .ring');
    await expect.poll(() => ring.getAttribute('aria-label')).toBe('Copying mail, 0%. Open sync progress.');
    expect(await ring.locator('.peek').evaluate((p) => [...p.children].map((c) => c.textContent)))
      .toEqual(['Copying your mail.', 'Last 30 days0 of 1,200', 'Search by meaningGetting its model', 'Click, or Ctrl+K then Sync progress.']);
    // Holding Ctrl shows the ring's key cap with the rail's.
    await page.keyboard.down('Control');
    await page.locator('.app.cmd').waitFor();
    expect(await ring.locator('.cap').textContent()).toBe('Ctrl+Shift+7');
    expect(await ring.locator('.cap').isVisible()).toBe(true);
    await page.keyboard.up('Control');

    await page.keyboard.press('Control+Shift+7');
    const sheet = page.getByRole('dialog', { name: 'Mail on this computer.' });
    await sheet.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Sync now G Y');
    const section = sheet.getByRole('region', { name: 'you@gmail.example' });
    expect(await section.locator('.line').first().textContent()).toBe('MailCopying the last 30 days. 0 of 1,200.');
    expect(await section.locator('.line').nth(1).textContent()).toBe('Last checkedNot yet.');
    await expect.poll(() => section.locator('.allow').getAttribute('aria-label'))
      .toBe('Rate allowance: 3000 of 15000 units used in the last minute. Done in about 24 min.');
    expect(await section.locator('.eta .unit').textContent()).toBe('min left');
    // Tab stays inside the sheet: four buttons, round again.
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Sync now G Y');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.toast .text').textContent()).toBe('Syncing.');

    await sheet.getByRole('button', { name: /Activity log/ }).click();
    const log = page.getByRole('dialog', { name: 'Activity log.' });
    await log.waitFor();
    await expect.poll(() => log.locator('.log .v').allTextContents()).toContain('you@gmail.example: copying the last 30 days.');
    await log.getByRole('button', { name: 'Copy all' }).click();
    await expect.poll(() => log.locator('.foot .btn').first().textContent()).toBe('Copied');
    expect(await page.evaluate(() => navigator.clipboard.readText()))
      .toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z you@gmail\.example: copying the last 30 days\.$/m);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.sheet').count()).toBe(0);
    expect(await activeClass(page)).toBe('list');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('the scripted first sync runs through older mail to up to date; the banner goes', async () => {
    const { page, problems } = await b.openApp({ query: 'gmail=300', settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    const ring = page.locator('.rail .ring');
    await expect.poll(() => ring.getAttribute('aria-label')).toMatch(/^Copying mail, \d+%\. Open sync progress\.$/);
    await expect.poll(() => ring.getAttribute('class'), { timeout: 10_000 }).toBe('ring open');
    await expect.poll(() => page.locator('.copying').count()).toBe(0);
    await expect.poll(() => ring.getAttribute('aria-label'), { timeout: 10_000 }).toBe('Mail is up to date. Open sync progress.');
    await ring.click();
    const sheet = page.getByRole('dialog', { name: 'Mail on this computer.' });
    await expect.poll(() => sheet.locator('.prog .line').first().textContent()).toBe('MailUp to date.');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('with sample mail only there is no ring and no banner, and the progress sheet says so', async () => {
    const { page } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('g');
    await page.keyboard.press('p');
    await page.getByText('No Gmail account yet.').waitFor();
    expect(await page.locator('.ring, .copying').count()).toBe(0);
    await page.keyboard.press('Control+k');
    await expect.poll(() => page.locator('.sheet').count()).toBe(0);
    expect(await activeClass(page)).toBe('list');
    await page.close();
  });

  it('settings by keyboard alone: General first, arrows to Keyboard and back, a sync window saved, focus back', async () => {
    const { page } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+,');
    await page.getByRole('dialog', { name: 'Settings.' }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('settings-tab-general');
    await page.keyboard.press('ArrowRight');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('settings-tab-keyboard');
    await page.keyboard.press('ArrowLeft');
    const all = page.locator('.line', { hasText: 'List mail back to' }).getByRole('button', { name: 'All' });
    await all.focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => all.getAttribute('aria-pressed')).toBe('true');
    expect(await stored(page, 'sync.list_days')).toBe(0);
    await expect.poll(() => page.getByRole('region', { name: 'Storage' }).locator('.line').first().textContent())
      .toMatch(/^Database on this computer\d+ MB$/);
    await page.mouse.click(5, 400); // outside the panel
    await expect.poll(() => page.locator('.sheet').count()).toBe(0);
    expect(await activeClass(page)).toBe('list');
    await page.close();
  });

  it('removes an account through the picker after its question', async () => {
    const { page } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+,');
    await page.getByRole('button', { name: 'Remove you@work.example' }).click();
    await page.getByPlaceholder('Remove you@work.example from this computer? Gmail keeps its mail.').waitFor();
    await page.keyboard.type('remove');
    await page.keyboard.press('Enter');
    // The page reloads with one account left.
    await expect.poll(() => stored(page, 'removedAccounts')).toEqual([2]);
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+,');
    const section = page.getByRole('region', { name: 'Accounts' });
    await expect.poll(() => section.locator('.line').count()).toBe(2);
    expect(await section.getByRole('button', { name: 'Show all' }).count()).toBe(0);
    await page.close();
  });
});

describe('palette backdrop', () => {
  let b: Browser;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });
  const stats = (page: Page) => page.evaluate(() => ({ ...(window as any).__vlBackdrop }));

  it('draws 2,166 filings at 1200 × 800 with WebGL; a reopening within 150 ms starts settled, a later one does not', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+k');
    await page.locator('.field-host:not(.off) canvas.field-gl').waitFor({ state: 'attached' });
    expect(await stats(page)).toMatchObject({ filings: 2166, webgl: true, openings: 1, settledOpenings: 0 });
    const gap = await page.evaluate(async () => {
      const key = (k: string, ctrl = false) => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', {
        key: k, code: k === 'k' ? 'KeyK' : k, ctrlKey: ctrl, bubbles: true, cancelable: true,
      }));
      key('Escape');
      const t0 = performance.now();
      await new Promise((r) => setTimeout(r, 0));
      key('k', true);
      return performance.now() - t0;
    });
    await expect.poll(() => stats(page).then((s) => s.openings)).toBe(2);
    // A machine too slow to reopen in time has nothing to show here.
    if (gap < 100) expect((await stats(page)).settledOpenings).toBe(1);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(400);
    const settledBefore = (await stats(page)).settledOpenings;
    await page.keyboard.press('Control+k');
    await expect.poll(() => stats(page).then((s) => s.openings)).toBe(3);
    expect((await stats(page)).settledOpenings).toBe(settledBefore);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('asks for no frames once the field is at rest; a keystroke or a new window size wakes it', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+k');
    await page.locator('.field-host:not(.off) canvas.field-gl').waitFor({ state: 'attached' });
    // The field's time advances at most one step per frame, so on a busy machine, where software
    // WebGL draws few frames a second, settling takes many times longer than its simulated second or two.
    const atRest = async () => {
      await expect.poll(() => stats(page).then((s) => s.running), { timeout: 120_000 }).toBe(false);
      return (await stats(page)).frames as number;
    };
    const rested = await atRest();
    expect(rested).toBeGreaterThan(1);
    // Two frames of the page's own: a frame the field had asked for would have been drawn in them.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await stats(page)).toMatchObject({ running: false, frames: rested });

    await page.keyboard.type('a');
    const rippled = await atRest();
    expect(rippled).toBeGreaterThan(rested + 5);

    await page.setViewportSize({ width: 1000, height: 700 });
    await expect.poll(() => stats(page).then((s) => s.frames), { timeout: 30_000 }).toBeGreaterThan(rippled);
    await atRest();
    expect(await page.locator('canvas.field-gl').evaluate((c: HTMLCanvasElement) => c.getBoundingClientRect().width)).toBe(1000);
    expect(problems).toEqual([]);
    await page.close();
  }, 420_000);

  it('without WebGL draws the lines around the box, following its size', async () => {
    const { page, problems } = await b.openApp({
      settings: { sampleMail: true },
      init: () => {
        const get = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, kind: string, ...rest: unknown[]) {
          return kind.startsWith('webgl') ? null : (get as any).call(this, kind, ...rest);
        } as typeof get;
      },
    });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+k');
    const lines = page.locator('.field-host.field:not(.off) canvas.field-lines');
    await lines.waitFor({ state: 'attached' });
    expect(await page.locator('canvas.field-gl').count()).toBe(0);
    expect(await stats(page)).toMatchObject({ webgl: false });
    // Drawn ahead while the palette was closed: the opening draws nothing.
    const drawn = (await stats(page)).lineDrawings;
    // The pixels of the lines, as one text.
    const picture = () => lines.evaluate((c: HTMLCanvasElement) => c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data.join());
    const before = await picture();
    expect(before).toMatch(/[1-9]/);
    await page.keyboard.type('archive');
    // They follow the box once typing pauses.
    await expect.poll(async () => (await stats(page)).lineDrawings).toBe(drawn + 1);
    expect(await picture()).not.toBe(before);
    expect(problems).toEqual([]);
    await page.close();
  });
});
