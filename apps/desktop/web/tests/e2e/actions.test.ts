// Mailbox actions against the demo core: the list changes in the frame that follows the key, the
// toast offers the undo key, and undo brings the rows back where they were. The actions that ask
// first (label, move, snooze) are worked by the keyboard alone through their pickers.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { quiet, startBrowser } from './harness.mjs';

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
    // Captured, so that a key a picker's field takes for itself is seen too; a modifier's own
    // keydown (Shift of Shift+B) comes first and is not the key.
    (window as any).__frame = new Promise((done) => {
      const seen = (e: KeyboardEvent) => {
        if (['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return;
        window.removeEventListener('keydown', seen, true);
        requestAnimationFrame(() => {
          const now = [...document.querySelectorAll('.row')].map((r) => r.getAttribute('aria-label'));
          done(w.filter((l) => now.includes(l)));
        });
      };
      window.addEventListener('keydown', seen, true);
    });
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
    await quiet(page);
    expect((await labels(page, '.row')).filter((l) => chosen.includes(l))).toEqual([]);

    expect(await pressAndLook(page, 'z', chosen)).toEqual(chosen);
    expect(await toast(page)).toEqual(['Undone.', null]);
    expect((await labels(page, '.row')).slice(0, 3)).toEqual(chosen);
    // The focus is on the first of them.
    expect(await page.$eval('.row.on', (e) => e.getAttribute('aria-label'))).toBe(chosen[0]);
    // The core undid it too: the refresh that follows keeps them.
    await quiet(page);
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
    await quiet(page);
    expect(await page.$eval('.row.on', (e) => e.getAttribute('aria-label'))).toBe(focused);
    expect(problems).toEqual([]);
    await page.close();
  });
});

// The palette's host stays in the document while closed: only the open one counts.
const OPEN = '.field-host:not(.off)';
const picker = (page, placeholder: string) => page.waitForSelector(`${OPEN} .pal[aria-label="${placeholder}"]`);
const choices = (page): Promise<string[]> => page.$$eval(`${OPEN} .res .title`, (els) => els.map((e) => e.textContent));
const chosen = (page): Promise<string> => page.$eval(`${OPEN} .res.on .title`, (e) => e.textContent);
const closed = (page) => page.waitForSelector(OPEN, { state: 'detached' });
const focusIsOnList = (page) => page.evaluate(() => document.activeElement?.className === 'list');
const focusedLabel = async (page): Promise<string> => (await labels(page, '.row.on'))[0];
/** Waits for the view's title (a label or a folder) or for the split tab shown. */
const showing = (page, name: string) => page.waitForFunction((n) =>
  document.querySelector('.view-title')?.textContent === `${n}.` ||
  document.querySelector('.tab[aria-selected="true"]')?.firstChild?.textContent === n, name);
/**
 * Enter on the picker's chosen row: `thread` leaves the list in the first frame, the picker closes
 * with the focus back on the list, the toast says `done`, and the list's refresh keeps it gone.
 */
async function chooseAndSeeLeave(page, thread: string, done: string) {
  expect(await pressAndLook(page, 'Enter', [thread])).toEqual([]);
  await closed(page);
  expect(await focusIsOnList(page)).toBe(true);
  expect(await toast(page)).toEqual([done, 'Z']);
  await quiet(page);
  expect(await labels(page, '.row')).not.toContain(thread);
}

describe('actions through their pickers, by keyboard alone', () => {
  it('l adds the label filtered by typing; in its view y takes it off and the row leaves in the first frame', async () => {
    const { page, problems } = await inbox();
    const thread = await focusedLabel(page);
    await page.keyboard.press('l');
    await picker(page, 'Add label');
    expect(await choices(page)).toEqual(['Travel', 'Finance', 'Family', 'Projects']);
    await page.keyboard.type('fam');
    expect(await choices(page)).toEqual(['Family']);
    await page.keyboard.press('Enter');
    await closed(page);
    expect(await focusIsOnList(page)).toBe(true);
    expect(await toast(page)).toEqual(['Labelled.', 'Z']);
    await quiet(page);
    expect(await focusedLabel(page)).toBe(thread); // a label takes nothing out of the inbox

    // The label's view lists the thread: the core holds the label, not only the page.
    await page.keyboard.press('g');
    await page.keyboard.press('l');
    await picker(page, 'Go to label');
    await page.keyboard.type('fam');
    await page.keyboard.press('Enter');
    await showing(page, 'Family');
    await page.waitForSelector('#row-0');
    expect(await labels(page, '.row')).toEqual([thread]);

    await page.keyboard.press('y');
    await picker(page, 'Remove label');
    await page.keyboard.type('fam');
    expect(await chosen(page)).toBe('Family');
    await chooseAndSeeLeave(page, thread, 'Label removed.');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('v and an arrow move the focused thread out of the split shown and into the chosen one', async () => {
    const { page, problems } = await browser.openMailbox();
    await showing(page, 'People');
    const thread = await focusedLabel(page);
    await page.keyboard.press('v');
    await picker(page, 'Move to split');
    expect(await chosen(page)).toBe('Move to People');
    await page.keyboard.press('ArrowDown');
    expect(await chosen(page)).toBe('Move to Notifications');
    await chooseAndSeeLeave(page, thread, 'Moved.');
    await page.keyboard.press('2');
    await showing(page, 'Notifications');
    await page.waitForFunction((t) => [...document.querySelectorAll('.row')].some((r) => r.getAttribute('aria-label') === t), thread);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('h and a preset snooze the focused thread: it leaves the inbox at once and waits in the snoozed view', async () => {
    const { page, problems } = await inbox();
    const thread = await focusedLabel(page);
    await page.keyboard.press('h');
    await picker(page, 'Snooze until');
    // Earliest first, so their order depends on the day.
    expect((await choices(page)).sort()).toEqual(['In a month', 'Later today', 'Next week', 'This weekend', 'Tomorrow']);
    await page.keyboard.type('tomo');
    expect(await chosen(page)).toBe('Tomorrow');
    await chooseAndSeeLeave(page, thread, 'Snoozed.');
    await page.keyboard.press('g');
    await page.keyboard.press('h');
    await showing(page, 'Snoozed');
    await page.waitForSelector('#row-0');
    expect(await labels(page, '.row')).toEqual([thread]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('each picker closed by Escape does nothing and gives the focus back to the list', async () => {
    const { page, problems } = await inbox();
    await page.keyboard.press('j');
    const before = await labels(page, '.row');
    for (const [key, placeholder] of [['l', 'Add label'], ['y', 'Remove label'], ['v', 'Move to split'], ['h', 'Snooze until']]) {
      await page.keyboard.press(key);
      await picker(page, placeholder);
      await page.keyboard.type('t');
      await page.keyboard.press('Escape');
      await closed(page);
      expect(await focusIsOnList(page)).toBe(true);
      expect(await page.$eval('.row.on', (e) => e.id)).toBe('row-1');
    }
    expect(await page.$('.toast')).toBeNull();
    expect(await labels(page, '.row')).toEqual(before);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('actions on a newsletter', () => {
  it.each([
    ['Control+u', 'Unsubscribed.', 'only the focused thread'],
    ['Shift+B', 'Blocked.', 'every row of its sender'],
  ])('%s: %s, and %s leaves in the first frame', async (key, done, leaving) => {
    const { page, problems } = await browser.openMailbox();
    await page.keyboard.press('3');
    await showing(page, 'Newsletters');
    await page.waitForFunction(() => document.querySelectorAll('.row').length > 10);
    const thread = await focusedLabel(page);
    const sender = await page.$eval('.row.on .sender', (e) => e.textContent);
    const all = await labels(page, '.row');
    const senders = await page.$$eval('.row .sender', (els) => els.map((e) => e.textContent));
    const gone = leaving === 'only the focused thread' ? [thread] : all.filter((_, i) => senders[i] === sender);
    expect(gone.length).toBeLessThan(all.length);
    if (key === 'Shift+B') expect(gone.length).toBeGreaterThan(1); // the fixture shows the sender's other rows going too
    const stay = all.filter((l) => !gone.includes(l));

    expect(await pressAndLook(page, key, all)).toEqual(stay);
    expect(await toast(page)).toEqual([done, 'Z']);
    await quiet(page);
    const now = await labels(page, '.row');
    expect(now.filter((l) => gone.includes(l))).toEqual([]);
    expect(stay.every((l) => now.includes(l))).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });
});
