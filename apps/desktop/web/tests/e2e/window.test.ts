// The window in a real browser: where the keyboard focus goes, keys of overlays that are not built
// yet, the tutorial strip, landmarks and sheets, and how keys read.
import { afterAll, beforeAll, describe, it } from 'vitest';
import assert from 'node:assert/strict';
import { startBrowser } from './harness.mjs';

let browser: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { browser = await startBrowser(); });
afterAll(async () => { await browser?.close(); });

const open = () => browser.openMailbox();
/** The focused element: its class, its text for a button, or "body". */
const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return a.tagName === 'BUTTON' ? `button ${a.textContent}` : a.className;
});
const pressAll = async (page, keys: string[]) => { for (const k of keys) await page.keyboard.press(k); };

/** The list has the focus, points at its focused row and scrolls with PageDown. */
async function listWorks(page) {
  assert.equal(await active(page), 'list');
  await page.$eval('.list', (e) => { e.scrollTop = 0; });
  // One look at both, since a view that is still loading may replace its rows in between.
  await page.waitForFunction(() => {
    const on = document.querySelector('.row.on');
    return on !== null && document.querySelector('.list')!.getAttribute('aria-activedescendant') === on.id;
  }, null, { timeout: 5000 });
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.querySelector('.list')!.scrollTop > 0, null, { timeout: 5000 });
}

describe('focus', () => {
  it('comes back to the list whichever key closes the reading view', async () => {
    const { page, problems } = await open();
    for (const keys of [['Escape'], ['Tab'], ['2'], ['g', 'i']]) {
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panes.opened');
      assert.equal(await active(page), 'pane', keys.join(' '));
      await pressAll(page, keys);
      // Tab first goes through the thread's own buttons, if it has any.
      for (let i = 0; i < 10 && keys[0] === 'Tab' && await page.$('.panes.opened'); i++) await page.keyboard.press('Tab');
      await page.waitForSelector('.panes:not(.opened)');
      await listWorks(page);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('goes to a thread opened with the mouse, and back to the list from a sheet closed outside it', async () => {
    const { page, problems } = await open();
    await page.click('#row-3');
    await page.waitForSelector('.panes.opened');
    assert.equal(await active(page), 'pane');
    // A sheet closed gives the focus back to where it was.
    await page.keyboard.press('?');
    await page.waitForSelector('.sheet');
    await page.waitForTimeout(100);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await active(page), 'pane');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.panes:not(.opened)');
    await listWorks(page);

    await page.keyboard.press('?');
    await page.waitForSelector('.sheet');
    await page.mouse.click(5, 400); // on the dimmed window, outside the panel
    await page.waitForSelector('.sheet', { state: 'detached' });
    await listWorks(page);
    // A click on the rail, or on the header, leaves the focus in the list too.
    await page.mouse.click(1150, 72); // the header's row of tabs, right of the last one
    await page.waitForTimeout(50);
    await listWorks(page);
    await page.click('.rail [aria-label="Go to inbox"]');
    await page.waitForFunction(() => document.querySelector('.view-title')?.textContent === 'Inbox.');
    await listWorks(page);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('sheets and landmarks', () => {
  it('a sheet keeps Tab inside while the window behind it is inert', async () => {
    const { page } = await open();
    await page.keyboard.press('Control+Comma');
    await page.click('#settings-tab-keyboard');
    assert.equal(await page.$eval('.app', (e) => e.hasAttribute('inert')), true);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'button Reset all to defaults');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'button Keyboard');
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.sheet')));
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.$eval('.app', (e) => e.hasAttribute('inert')), false);
    await listWorks(page);
    await page.close();
  });

  it('has a main landmark and a hidden level-1 heading, and Tab reaches the attachments', async () => {
    const { page } = await open();
    assert.equal(await page.getByRole('main').count(), 1);
    const h1 = page.getByRole('heading', { level: 1 });
    assert.equal(await h1.textContent(), 'People');
    assert.deepEqual(await h1.evaluate((e) => [e.getBoundingClientRect().width, e.getBoundingClientRect().height]), [1, 1]);

    await page.keyboard.press('4'); // Receipts: some carry attachments
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Receipts');
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panes.opened .read');
      if (await page.$('.read .files button')) break;
      await pressAll(page, ['Escape', 'j']);
    }
    const file = await page.$eval('.read .files button', (e) => e.textContent!);
    // Tab goes through the thread's buttons from the pane; Enter opens the attachment.
    let reached = false;
    for (let i = 0; i < 20 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = (await active(page)) === `button ${file}`;
    }
    assert.ok(reached, 'Tab reaches the attachment');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent?.includes('did not open'));
    // Past the last button, Tab goes on to the next split as usual.
    for (let i = 0; i < 10 && await page.$('.panes.opened'); i++) await page.keyboard.press('Tab');
    assert.equal(await page.textContent('h1'), 'Calendar');
    await listWorks(page);
    await page.close();
  });
});

describe('the sync sheets', () => {
  it('g p and g a open their sheets; Escape closes each and the window stays usable', async () => {
    const { page, problems } = await open();
    for (const [keys, title] of [[['g', 'p'], 'Mail on this computer.'], [['g', 'a'], 'Activity log.']] as const) {
      await pressAll(page, [...keys]);
      await page.waitForSelector('.app.dim[inert]');
      assert.equal(await page.$eval('.sheet h2', (e) => e.textContent), title);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sheet', { state: 'detached' });
      assert.equal(await page.$('.app.dim, .app[inert]'), null, keys.join(' '));
    }
    await page.keyboard.press('j');
    assert.equal(await page.$eval('.row.on', (e) => e.id), 'row-1');
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('tutorial strip', () => {
  it('Tab reaches its button and Esc closes it; it asks only for keys that work', async () => {
    const { page, problems } = await open();
    const tutor = page.locator('.tutor');
    await pressAll(page, ['g', 'k']);
    await tutor.waitFor();
    assert.equal(await tutor.textContent(), 'Press J. The next thread takes focus.1 of 6Skip');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'button Skip');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'list');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Escape');
    await tutor.waitFor({ state: 'detached' });
    await listWorks(page);

    // Esc in the list, with nothing else to go back from, closes it too.
    await pressAll(page, ['g', 'k', 'Escape']);
    await tutor.waitFor({ state: 'detached' });

    // Tab past its button goes on to the next split; the tutorial carries on to its end.
    await pressAll(page, ['g', 'k', 'Tab', 'Tab']);
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Notifications');
    assert.equal(await active(page), 'list');
    await pressAll(page, ['j', 'k', 'e', 'z']);
    assert.equal(await tutor.textContent(), 'Press Ctrl+K. Every command is in there. Esc closes it.5 of 6Skip');
    // The palette hides the strip while it is open; the step was its opening.
    await page.keyboard.press('Control+k');
    await tutor.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await tutor.waitFor();
    assert.equal(await tutor.textContent(), 'Press /. Type to search. Esc to come back.6 of 6Skip');
    await page.keyboard.press('/');
    await page.waitForSelector('.query input:focus');
    assert.equal(await tutor.textContent(), 'That is all of it. Press ? for every key.Sample mail.Close');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.tabs');
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('key names', () => {
  it('read as pressed on a PC keyboard in tooltips, sheets and the rebinder', async () => {
    const { page } = await open();
    /** Texts and labels of the page that still show Mac key symbols. */
    const macGlyphs = () => page.evaluate(() => {
      const out: string[] = [];
      for (const el of document.querySelectorAll('*')) {
        for (const a of ['title', 'aria-label', 'placeholder']) {
          const v = el.getAttribute(a);
          if (v && /[⌘⇧⌥↩]/.test(v)) out.push(v);
        }
      }
      const text = document.body.innerText;
      if (/[⌘⇧⌥↩]/.test(text)) out.push(text);
      return out;
    });
    assert.equal(await page.getAttribute('.rail [aria-label="Keyboard shortcuts"]', 'title'), 'Keyboard shortcuts  ?');
    await page.keyboard.press('?');
    const keys = await page.$eval('.sheet', (e) => e.textContent);
    for (const want of ['Command paletteCtrl+K', 'Add the next thread to the selectionShift+J  Shift+Down',
      'SendCtrl+Enter', 'Go to inboxG I  Ctrl+Shift+1']) assert.ok(keys.includes(want), want);
    assert.deepEqual(await macGlyphs(), []);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Comma');
    await page.click('#settings-tab-keyboard');
    await page.waitForSelector('.kb-key');
    assert.deepEqual(await macGlyphs(), []);
    await page.close();
  });
});
