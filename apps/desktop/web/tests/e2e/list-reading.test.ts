// The virtual thread list and the reading pane's message frame against the demo core.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import assert from 'node:assert/strict';
import { quiet, startBrowser } from './harness.mjs';

let browser: Awaited<ReturnType<typeof startBrowser>>;
beforeAll(async () => { browser = await startBrowser(); });
afterAll(async () => { await browser?.close(); });

const open = (query = '') => browser.openMailbox(query);
const frameDoc = (page, fn, arg) => page.$eval('iframe.mail', (f, [src, a]) =>
  new Function('doc', 'arg', `return (${src})(doc, arg)`)(f.contentDocument, a), [fn.toString(), arg]);

describe('virtual list', () => {
  it('keeps about h / 40 + 17 items in the document whatever the thread count', async () => {
    const { page } = await open('threads=100000');
    const h = await page.$eval('.list', (e) => e.clientHeight);
    const budget = Math.ceil(h / 40) + 17;
    const total = await page.$eval('.tabs [aria-selected=true] .n', (e) => Number(e.textContent));
    const inner = await page.$eval('.list-inner', (e) => e.offsetHeight);
    assert.ok(total > 30000 && inner >= total * 40, `scroll range ${inner} for ${total} threads`);
    for (const top of [0, 1_000_000, 2_000_000, 3_999_000]) {
      await page.$eval('.list', (e, t) => { e.scrollTop = t; }, top);
      await page.waitForTimeout(150);
      const n = await page.$$eval('.list-win > *', (e) => e.length);
      assert.ok(n <= budget && n >= budget - 10, `at ${top}: ${n} items, budget ${budget}`);
    }
    // Far down the rows are placeholders until their page arrives, then real rows.
    await page.waitForFunction(() => document.querySelectorAll('.list-win > .row[aria-busy]').length === 0,
      null, { timeout: 10000 });
    await page.close();
  });

  it('reaches the last of a million rows, past the height browsers lay out', async () => {
    const { page } = await open('threads=1000000');
    await page.keyboard.press('g');
    await page.keyboard.press('i');
    await page.waitForSelector('.view-title');
    await page.waitForTimeout(300);
    await page.$eval('.list', (e) => { e.scrollTop = e.scrollHeight; });
    const lastAndList = () => page.$eval('.list', (e) => {
      const items = e.querySelectorAll('.list-win > *');
      return [items[items.length - 1].getBoundingClientRect().bottom, e.getBoundingClientRect().bottom, items.length];
    });
    await page.waitForFunction(() => {
      const e = document.querySelector('.list')!;
      const items = e.querySelectorAll('.list-win > *');
      return Math.abs(items[items.length - 1].getBoundingClientRect().bottom + 8 - e.getBoundingClientRect().bottom) <= 4;
    }, null, { timeout: 10000 }).catch(() => {});
    const [lastBottom, listBottom, n] = await lastAndList();
    assert.ok(Math.abs(lastBottom + 8 - listBottom) <= 4, `last item ends at ${lastBottom}, list at ${listBottom}`);
    assert.ok(n < 60);
    await page.close();
  });

  it('keeps the focused row in sight while moving', async () => {
    const { page } = await open('threads=5000');
    for (let i = 0; i < 60; i++) await page.keyboard.press('j');
    const inSight = await page.$eval('.row.on', (row) => {
      const list = row.closest('.list').getBoundingClientRect();
      const r = row.getBoundingClientRect();
      return r.top >= list.top && r.bottom <= list.bottom;
    });
    assert.ok(inSight);
    assert.equal(await page.$eval('.row.on', (e) => e.id), 'row-60');
    await page.close();
  });
});

describe('reading pane', () => {
  it('goes on showing an unread thread while it reloads after being marked read', async () => {
    const { page } = await open();
    const unread = await page.$eval('.row.unread', (e) => Number(e.id.slice(4)));
    for (let i = 0; i < unread; i++) await page.keyboard.press('j');
    await page.waitForFunction((id) => document.querySelector('.row.on')?.id === `row-${id}`, unread);
    // What the pane shows, each time it changes.
    await page.evaluate(() => {
      const pane = document.querySelector('.pane')!;
      const seen: string[] = [];
      (window as any).__seen = seen;
      const note = () => {
        const now = pane.querySelector('.read h3') ? 'thread' : 'empty';
        if (seen[seen.length - 1] !== now) seen.push(now);
      };
      note();
      new MutationObserver(note).observe(pane, { childList: true, subtree: true });
    });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panes.opened .read h3');
    await page.waitForFunction((id) => !document.getElementById(`row-${id}`)!.classList.contains('unread'), unread);
    await quiet(page); // the change event, and the thread fetched again
    const seen: string[] = await page.evaluate(() => (window as any).__seen);
    expect(seen.slice(seen.indexOf('thread'))).toEqual(['thread']);
    await page.close();
  });
});

describe('message frame', () => {
  it('a receipts thread hides images until i, in a frame sandboxed to allow-same-origin only', async () => {
    const { page } = await open();
    await page.keyboard.press('4'); // Receipts
    await page.waitForFunction(() => document.querySelector('.tabs [aria-selected=true]')?.textContent.startsWith('Receipts'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('.read .note');
    assert.equal(await page.$eval('.read .note', (e) => e.textContent), 'Images hidden. Press I to show.');
    assert.equal(await page.$eval('iframe.mail', (f) => f.getAttribute('sandbox')), 'allow-same-origin');
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.querySelector('.vl-col'));
    assert.equal(await frameDoc(page, (doc) => doc.querySelectorAll('img').length), 0);
    await page.keyboard.press('i');
    await page.waitForSelector('.read .note', { state: 'detached' });
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.querySelector('img'));
    assert.match(await frameDoc(page, (doc) => doc.querySelector('img').getAttribute('src')), /^https:\/\/images\./);
    assert.equal(await page.$eval('iframe.mail', (f) => f.getAttribute('sandbox')), 'allow-same-origin');
    await page.close();
  });

  it('never runs a script inside a message, and links open outside without navigating the frame', async () => {
    const { page } = await open();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.querySelector('.vl-col'));
    // A message that tries to run script: inline, by handler, and through a javascript: URL.
    await page.$eval('iframe.mail', (f) => {
      f.srcdoc = '<!doctype html><html><head></head><body class="vl-plain"><div class="vl-col">' +
        '<script>parent.__ran = "inline"; document.title = "ran";</script>' +
        '<img src="data:," onerror="parent.__ran = \'handler\'">' +
        '<a id="out" href="HTTPS://example.test/deal">deal</a> <a id="rel" href="/x">rel</a>' +
        '<a id="js" href="javascript:parent.__ran=\'url\'">js</a></div></body></html>';
    });
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.getElementById('out'));
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (url) => { window.__opened.push(url); return null; };
    });
    for (const id of ['out', 'rel', 'js']) {
      await page.$eval('iframe.mail', (f, i) => f.contentDocument.getElementById(i).click(), id);
    }
    await quiet(page); // two frames with nothing asked of the core: what the clicks set going has run
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    assert.notEqual(await frameDoc(page, (doc) => doc.title), 'ran');
    assert.equal(await page.$eval('iframe.mail', (f) => f.contentWindow.location.href), 'about:srcdoc');
    assert.deepEqual(await page.evaluate(() => window.__opened), ['HTTPS://example.test/deal']);
    await page.close();
  });

  it('keys pressed inside the message still run commands', async () => {
    const { page } = await open();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.querySelector('.vl-col'));
    await page.frameLocator('iframe.mail').locator('.vl-col').click();
    assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'IFRAME');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.panes:not(.opened)');
    await page.close();
  });

  it('grows with its content and carries the reading size into plain mail', async () => {
    const { page } = await open();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('iframe.mail')?.contentDocument?.getElementById('vl-read'));
    const css = await frameDoc(page, (doc) => doc.getElementById('vl-read').textContent);
    assert.match(css, /\.vl-plain\{font-weight:400;font-size:16px;line-height:1\.5;/);
    await page.keyboard.press('Meta+Equal');
    await page.waitForFunction(() => document.querySelector('iframe.mail').contentDocument
      .getElementById('vl-read').textContent.includes('font-size:17px'));
    // The frame follows its content's new height within a few frames.
    await page.waitForFunction(() => {
      const f = document.querySelector('iframe.mail') as HTMLIFrameElement;
      return Math.round(f.getBoundingClientRect().height) === f.contentDocument!.documentElement.scrollHeight;
    }, null, { timeout: 10_000 });
    await page.close();
  });
});
