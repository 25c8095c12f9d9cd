// Keyboard commands against the demo core: moving, opening, sequences, splits, typing fields,
// reading size and rebinding.
import { afterAll, beforeAll, describe, it } from 'vitest';
import assert from 'node:assert/strict';
import type { Page } from 'playwright-core';
import { SEQUENCE_MS } from '../../src/features/keys/dispatch';
import { startBrowser } from './harness.mjs';

let browser: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { browser = await startBrowser(); });
afterAll(async () => { await browser?.close(); });

const SAMPLE = { sampleMail: true };

async function open(settings = SAMPLE, query = '') {
  const app = await browser.openApp({ settings, query });
  await app.page.waitForSelector('#row-0');
  return app;
}
const focused = (page) => page.$eval('.row.on', (e) => e.id);
const storedSettings = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}'));
const selectedTab = (page) => page.$eval('.tabs [aria-selected=true]', (e) => e.firstChild.textContent);

describe('moving and opening', () => {
  it('j/↓ and k/↑ move the focus, Enter opens and marks read, Esc goes back', async () => {
    const { page, problems } = await open();
    assert.equal(await focused(page), 'row-0');
    await page.keyboard.press('j');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'row-2');
    await page.keyboard.press('k');
    assert.equal(await focused(page), 'row-1');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('k'); // stays on the first row
    assert.equal(await focused(page), 'row-0');

    // Find an unread row and open it.
    const unread = await page.$eval('.row.unread', (e) => Number(e.id.slice(4)));
    for (let i = 0; i < unread; i++) await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panes.opened .read h3');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.panes:not(.opened)');
    const cls = await page.$eval(`#row-${unread}`, (e) => e.className);
    assert.ok(!cls.includes('unread'), cls);
    assert.ok(cls.includes('on'));
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The 1.5 s boundary itself is the dispatcher's unit test, on fake timers; here the page's own clock
  // decides, so a loaded machine delaying the keys cannot move the sequence across it.
  const pageWait = (page: Page, ms: number) =>
    page.evaluate((t) => new Promise<void>((r) => { setTimeout(r, t); }), ms);

  it('g then i goes to the inbox; once the sequence has lapsed, i alone does not', async () => {
    const { page } = await open();
    await page.keyboard.press('g');
    // Queued after the sequence's own timer, so it fires after the sequence has lapsed.
    await pageWait(page, SEQUENCE_MS + 100);
    await page.keyboard.press('i');
    await pageWait(page, 100);
    assert.equal(await page.$('.view-title'), null);
    await page.keyboard.press('g');
    await page.keyboard.press('i');
    await page.waitForSelector('.view-title');
    assert.equal(await page.$eval('.view-title', (e) => e.textContent), 'Inbox.');
    await page.close();
  });

  it('Tab cycles the splits both ways and a digit goes to that split', async () => {
    const { page } = await open();
    assert.equal(await selectedTab(page), 'People');
    await page.keyboard.press('Tab');
    assert.equal(await selectedTab(page), 'Notifications');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await selectedTab(page), 'Other');
    await page.keyboard.press('Tab');
    assert.equal(await selectedTab(page), 'People');
    await page.keyboard.press('4');
    assert.equal(await selectedTab(page), 'Receipts');
    await page.keyboard.press('Control+2');
    assert.equal(await selectedTab(page), 'Notifications');
    await page.close();
  });
});

describe('typing fields', () => {
  it('j types a j, and only the commands that work while typing fire', async () => {
    const { page } = await open();
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'typing';
      document.querySelector('.top').append(input);
      input.focus();
    });
    await page.keyboard.type('jkgi4');
    assert.equal(await page.$eval('#typing', (e) => e.value), 'jkgi4');
    assert.equal(await focused(page), 'row-0');
    assert.equal(await selectedTab(page), 'People');
    await page.keyboard.press('Control+a'); // the field's own select-all, not select-all threads
    assert.equal(await page.$eval('.status', (e) => e.textContent.includes('selected')), false);
    assert.equal(await page.$eval('#typing', (e) => e.selectionEnd - e.selectionStart), 5);
    await page.keyboard.press('Control+Equal'); // read-larger works while typing
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--read-size') === '17px');
    await page.close();
  });
});

describe('reading size', () => {
  it('Ctrl+= / Ctrl+- / Ctrl+0 step through 15/16/17/18/20 and store reading.size', async () => {
    const { page } = await open();
    const size = () => page.evaluate(() => document.documentElement.style.getPropertyValue('--read-size'));
    const steps = [
      ['Meta+Equal', '17px'], ['Meta+Equal', '18px'], ['Meta+Equal', '20px'], ['Meta+Equal', '20px'],
      ['Meta+Minus', '18px'], ['Control+Minus', '17px'], ['Meta+Minus', '16px'], ['Meta+Minus', '15px'],
      ['Meta+Minus', '15px'], ['Meta+Digit0', '16px'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      await page.waitForFunction((w) => document.documentElement.style.getPropertyValue('--read-size') === w, want,
        { timeout: 5000 }).catch(() => {});
      assert.equal(await size(), want, key);
    }
    const stored = (want: number) => page.waitForFunction((w) =>
      JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}')['reading.size'] === w, want, { timeout: 5000 });
    await stored(16);
    await page.keyboard.press('Meta+Equal');
    await stored(17);
    await page.close();
  });
});

describe('rebinding', () => {
  async function keyboardTab(page) {
    await page.keyboard.press('Meta+Comma');
    await page.click('#settings-tab-keyboard');
    await page.waitForSelector('.kb-key');
  }
  const status = (page) => page.$eval('.kb-note', (e) => e.textContent);
  const nextSlot = '[aria-label="Change J for Next thread"], [aria-label="Press the new key for Next thread"]';

  it('refuses a clashing key, stores a new chord, and the chord survives a reload', async () => {
    const { page, problems } = await open();
    await keyboardTab(page);
    await page.click(nextSlot);
    await page.keyboard.press('x');
    await page.waitForFunction((t) => document.querySelector('.kb-note')?.textContent === t, 'X clashes with X, Select thread. Change that one first, or press another key.', { timeout: 5000 });
    assert.equal(await status(page), 'X clashes with X, Select thread. Change that one first, or press another key.');
    await page.click(nextSlot);
    await page.keyboard.press('Escape');
    assert.equal(await status(page), 'Not changed.');
    assert.ok(await page.$('.sheet'), 'Escape during a capture keeps the sheet open');
    await page.click(nextSlot);
    await page.keyboard.press('Control+j');
    assert.equal(await status(page), 'Next thread: Ctrl+J.');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}').keymap?.next);
    assert.deepEqual((await storedSettings(page)).keymap, { next: ['Mod+j', 'ArrowDown'] });
    assert.ok((await page.$eval('.sheet', (e) => e.textContent)).includes('1 changed.'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    await page.keyboard.press('j');
    assert.equal(await focused(page), 'row-0');
    await page.keyboard.press('Meta+j');
    assert.equal(await focused(page), 'row-1');

    await page.reload();
    await page.waitForSelector('#row-0');
    await page.keyboard.press('j');
    await page.keyboard.press('Control+j');
    await page.keyboard.press('Control+j');
    assert.equal(await focused(page), 'row-2');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('binds sequences, refuses a reset whose default key is taken, and resets all', async () => {
    const { page } = await open();
    await keyboardTab(page);
    const slot = (key: string, title: string) =>
      `[aria-label="Change ${key} for ${title}"], [aria-label="Press the new key for ${title}"]`;
    await page.click(slot('?', 'Keyboard shortcuts'));
    // Both keys inside one task (React renders in microtasks, no timer runs between them): the second lands
    // within the sequence's second however slow the machine is.
    const said = await page.evaluate(async () => {
      const note = () => document.querySelector('.kb-note').textContent;
      const press = async (key) => {
        const before = note();
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
        for (let i = 0; i < 100 && note() === before; i++) await Promise.resolve();
        return note();
      };
      return [await press('g'), await press('q')];
    });
    assert.deepEqual(said, ['G. Press a second key for a sequence, or wait.', 'Keyboard shortcuts: G Q.']);
    await page.click(slot('G Q', 'Keyboard shortcuts'));
    await page.keyboard.press('g');
    await page.waitForFunction((t) => document.querySelector('.kb-note')?.textContent === t, 'G clashes with G I, Go to inbox. Change that one first, or press another key.', { timeout: 5000 });
    assert.equal(await status(page), 'G clashes with G I, Go to inbox. Change that one first, or press another key.');

    await page.click(slot('J', 'Next thread'));
    await page.keyboard.press('Control+j');
    await page.click(slot('K', 'Previous thread'));
    await page.keyboard.press('j');
    await page.waitForFunction((t) => document.querySelector('.kb-note')?.textContent === t, 'Previous thread: J.', { timeout: 5000 });
    assert.equal(await status(page), 'Previous thread: J.');
    await page.click('[aria-label="Reset Next thread"]');
    assert.equal(await status(page), 'Its default key is in use by Previous thread. Change that one first.');
    await page.click('[aria-label="Reset Keyboard shortcuts"]');
    assert.equal(await status(page), 'Keyboard shortcuts: back to ? and Ctrl+Shift+8.');
    assert.ok((await page.$eval('.sheet', (e) => e.textContent)).includes('2 changed.'));
    await page.click('text=Reset all to defaults');
    assert.equal(await status(page), 'All keys are the defaults.');
    await page.waitForFunction(() => JSON.stringify(JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}').keymap) === '{}');
    await page.close();
  });

  it('a stored keymap whose keys clash shows the clash toast and keeps the defaults', async () => {
    const { page } = await open({ sampleMail: true, keymap: { next: ['j', 'j'] } });
    await page.waitForSelector('.toast.error');
    assert.equal(await page.$eval('.toast .text', (e) => e.textContent),
      'Your changed keys clash with each other. The default keys are in use. Press Ctrl+, to change them.');
    await page.keyboard.press('j');
    assert.equal(await focused(page), 'row-1');
    await keyboardTab(page);
    assert.ok((await page.$eval('.sheet', (e) => e.textContent)).includes('All keys are the defaults.'));
    await page.close();
  });
});

describe('sheets', () => {
  it('keys typed inside a sheet run no command; Escape closes it and focus comes back', async () => {
    const { page } = await open();
    await page.keyboard.press('?');
    await page.waitForSelector('.sheet h2');
    assert.equal(await page.$eval('.sheet h2', (e) => e.textContent), 'Keys.');
    assert.ok((await page.$eval('.sheet', (e) => e.textContent)).includes('Go to split 1 to 91–9'));
    await page.keyboard.press('j');
    await page.keyboard.press('Meta+k'); // closes the sheet instead of opening the palette
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await focused(page), 'row-0');
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'list');
    await page.close();
  });
});
