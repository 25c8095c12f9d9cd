// The page inside a stand-in shell: every call goes through window.__VL_SHELL__, app_ready is
// sent, core events arrive through its listen facility.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';

type Browser = Awaited<ReturnType<typeof startBrowser>>;

/** Runs in the page before its scripts: a shell that answers from a table and records calls. */
function fakeShell() {
  const w = window as unknown as Record<string, any>;
  const splits = ['people', 'notifications'].map((id, position) => ({
    id, name: id[0].toUpperCase() + id.slice(1), position, builtin: true, query: null, description: null,
  }));
  const answers: Record<string, unknown> = {
    list_accounts: [{ id: 7, provider: 'gmail', email: 'me@x.example', displayName: null, syncState: 'idle', lastSyncAt: null }],
    list_splits: splits,
    list_labels: [],
    list_snippets: [],
    get_setting: null,
    get_settings: [null, null, null, null, null, null, null, null, null],
    thread_counts: [{ total: 3, unread: 1 }, { total: 0, unread: 0 }],
    thread_count: { total: 1, unread: 0 },
    list_threads: {
      items: [{
        id: 1, accountId: 7, subject: 'Hello', senderName: 'Ann', senderEmail: 'ann@x.example', snippet: 'Hi',
        lastDate: Date.now(), messageCount: 1, unread: true, hasAttachments: false, splitId: 'people',
        snoozedUntil: null, inInbox: true, starred: false, bodyPending: false,
      }],
      nextCursor: null,
    },
    sync_status: {
      accounts: [{ accountId: 7, state: 'idle', lastSyncAt: null, error: 'quota', bodiesPending: 0, quota: null }],
      outboxPending: 2, uncertainSends: 0, online: false, embedModel: 'bge-small-en-v1.5',
    },
  };
  w.__answers = answers;
  if (sessionStorage.getItem('no-accounts')) answers.list_accounts = [];
  if (sessionStorage.getItem('list-fails')) delete answers.list_threads;
  w.__calls = [];
  w.__handlers = [];
  w.__kept = [];
  w.__VL_SHELL__ = {
    call(name: string, _args: object) {
      w.__calls.push(name);
      if (name === 'app_ready') {
        // What the window holds when the shell shows it.
        w.__rowsAtReady ??= document.querySelectorAll('.row').length;
        w.__textAtReady ??= document.querySelector('.empty')?.textContent ?? null;
        return Promise.resolve(null);
      }
      if (name === 'save_draft') {
        const d = (_args as { draft: Record<string, unknown> }).draft;
        return Promise.resolve({ ...d, id: d.id ?? 70, accountId: 7, sendAt: null, state: 'editing', updatedAt: 0, attachments: d.attachments ?? [], keptAttachments: [] });
      }
      if (name === 'attach_file') {
        const a = _args as { draftId: number; path: string };
        if (!a.path.startsWith('chosen-')) return Promise.reject('invalid input: not a file you chose');
        w.__kept.push(a.path.slice('chosen-'.length));
        return Promise.resolve({ id: a.draftId, keptAttachments: [...w.__kept] });
      }
      if (name in answers) return Promise.resolve(JSON.parse(JSON.stringify(answers[name])));
      return Promise.reject(`not found: ${name}`);
    },
    listen(event: string, handler: (p: unknown) => void) {
      if (event === 'core-event') w.__handlers.push(handler);
      if (event === 'files-dropped') w.__dropped = handler;
      return Promise.resolve(() => {
        if (w.__dropped === handler) w.__dropped = null;
      });
    },
    openUrl: () => Promise.resolve(),
    startDrag: () => w.__calls.push('drag'),
  };
  w.__emit = (e: unknown) => w.__handlers.forEach((h: (p: unknown) => void) => h(e));
}

describe('page inside the shell', () => {
  let b: Browser;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('calls the shell, tells it the page is ready and shows sync trouble', async () => {
    const { page, problems } = await b.openApp({ init: fakeShell });
    await page.locator('.row').first().waitFor();
    const calls: string[] = await page.evaluate(() => (window as any).__calls);
    expect(calls).toContain('app_ready');
    // The list is read beside the accounts, and the window is first shown holding its rows.
    expect(calls.indexOf('list_threads')).toBeLessThan(calls.indexOf('app_ready'));
    expect(await page.evaluate(() => (window as any).__rowsAtReady)).toBe(1);
    await expect.poll(() => page.locator('.status').textContent()).toBe('Offline. 2 changes wait to go out.');
    const toast = page.locator('.toast');
    expect(await toast.locator('.text').textContent()).toBe('Sync stopped. It tries again on its own.');
    expect(await toast.locator('kbd').textContent()).toBe('G Y');
    expect(await page.locator('.tab .n').allTextContents()).toEqual(['3']);

    await page.evaluate(() => (window as any).__emit({ type: 'error', message: 'outbox: the line is down' }));
    await expect.poll(() => page.locator('.toast.error .text').textContent()).toBe('outbox: the line is down');
    // The error toast names the key of the activity log, which lists it.
    expect(await page.locator('.toast.error kbd').textContent()).toBe('G A');
    await page.keyboard.press('g');
    await page.keyboard.press('a');
    await expect.poll(() => page.locator('.log .v.err').allTextContents()).toContain('outbox: the line is down');
    await page.keyboard.press('Escape');

    // The calls since the press: the page's timed sync_status reads may land among them on a slow machine.
    const before: number = await page.evaluate(() => (window as any).__calls.length);
    await page.locator('.drag').dispatchEvent('mousedown', { button: 0 });
    expect(await page.evaluate((n) => (window as any).__calls.slice(n), before)).toContain('drag');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('is shown with the reason when the first list does not load', async () => {
    const { page, problems } = await b.openApp({ init: () => sessionStorage.setItem('list-fails', '1') });
    await page.addInitScript(fakeShell);
    await page.reload();
    await expect.poll(() => page.evaluate(() => (window as any).__textAtReady))
      .toBe('Mail did not load: not found: list_threads. Press G I to try again.');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('leaves the first-run screen when a change event brings an account, telling the shell twice', async () => {
    const { page, problems } = await b.openApp({
      init: () => sessionStorage.setItem('no-accounts', '1'),
    });
    await page.addInitScript(fakeShell);
    await page.reload();
    await page.getByText('Think it. Done.').waitFor();
    const readyCalls = () => page.evaluate(() => (window as any).__calls.filter((c: string) => c === 'app_ready').length);
    await expect.poll(readyCalls).toBe(1);
    await page.evaluate(() => {
      const w = window as any;
      w.__answers.list_accounts = [{ id: 7, provider: 'gmail', email: 'me@x.example', displayName: null, syncState: 'new', lastSyncAt: null }];
      w.__emit({ type: 'threadsChanged', threadIds: [] });
    });
    await page.locator('.row').first().waitFor();
    expect(await readyCalls()).toBe(2);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('attaches the files the shell names on a drop by their handles; an error attaches none', async () => {
    const { page, problems } = await b.openApp({ init: fakeShell });
    await page.locator('.row').first().waitFor();
    const drop = (payload: unknown) => page.evaluate((p) => (window as any).__dropped?.(p), payload);
    await page.keyboard.press('c');
    await page.waitForSelector('.compose');
    await drop({ files: [{ handle: 'chosen-plan.pdf', filename: 'plan.pdf', size: 2048 }], error: null });
    const files = () => page.$$eval('.compose .files > span', (els) => els.map((e) => e.textContent));
    await expect.poll(files).toEqual(['plan.pdf']);
    await drop({ files: [], error: 'notes.txt could not be read' });
    await expect.poll(() => page.locator('.toast.error .text').textContent())
      .toBe('The file did not attach: notes.txt could not be read. Press Ctrl+Shift+A to try again.');
    // The page's own drop event is the shell's to read: nothing is added twice.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'again.txt'));
      document.querySelector('.compose')!.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.querySelector('.compose .saved:not(.off)')?.textContent === 'Draft saved.', null, { timeout: 10_000 });
    expect(await files()).toEqual(['plan.pdf']);
    const saved = await page.evaluate(() => (window as any).__calls.filter((c: string) => c === 'save_draft').length);
    expect(saved).toBeGreaterThan(0);

    // Closed, the composer hears no more drops.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.compose', { state: 'detached' });
    expect(await page.evaluate(() => (window as any).__dropped)).toBeNull();
    expect(problems).toEqual([]);
    await page.close();
  });
});
