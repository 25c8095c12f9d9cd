// The built page in Chromium, under the content-security policy, against the in-page demo core.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBrowser } from './harness.mjs';
import { DemoCore } from '../../src/demo/core';
import { SPLIT_ORDER } from '../../src/demo/sample';

type Browser = Awaited<ReturnType<typeof startBrowser>>;

/** The split tabs' counts as the demo core's tallies give them for n threads. */
function expectedTabs(n: number): string[] {
  const core = new DemoCore(n);
  return SPLIT_ORDER.map((id, k) => `${id[0].toUpperCase()}${id.slice(1)} ${core.tallies[0][k] + core.tallies[1][k]}`);
}

async function tabTexts(page: import('playwright-core').Page) {
  const tabs = page.locator('.tabs .tab');
  await expect.poll(async () => (await tabs.locator('.n').count()) === 6, { timeout: 10_000 }).toBe(true);
  return (await tabs.evaluateAll((els) =>
    els.map((el) => `${el.childNodes[0].textContent} ${el.querySelector('.n')?.textContent ?? ''}`),
  )) as string[];
}

describe('page in the browser', () => {
  let b: Browser;
  beforeAll(async () => {
    b = await startBrowser();
  });
  afterAll(async () => {
    await b?.close();
  });

  it('starts on the first-run screen, refuses sign-in, and opens the sample mail with the tutorial', async () => {
    const { page, problems } = await b.openApp({ settings: null });
    await page.getByRole('heading', { level: 1, name: 'Think it. Done.' }).waitFor();
    await expect.poll(() => page.locator('.first p').first().textContent()).toBe('On this computer. Alpha release.');
    const add = page.getByRole('button', { name: 'Add Gmail account' });
    await expect.poll(() => add.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.locator('.first img').getAttribute('alt')).toBe('Vorlane');

    await add.click();
    await expect
      .poll(() => page.locator('.first .err').textContent())
      .toBe('Sign-in did not start: Sign-in runs in the desktop app. Press Try with sample mail. to look around.');

    await page.getByRole('button', { name: 'Try with sample mail.' }).click();
    await page.locator('.status', { hasText: 'Sample mail.' }).waitFor();
    await page.locator('.row').first().waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}'));
    expect(stored.sampleMail).toBe(true);
    const tutor = page.locator('.tutor');
    await expect.poll(() => tutor.textContent()).toContain('Press J. The next thread takes focus.');
    // Only the steps whose keys do something yet.
    expect(await tutor.textContent()).toContain('1 of 6');
    // The asked key moves the tutorial on.
    await page.keyboard.press('j');
    await expect.poll(() => tutor.textContent()).toContain('Press K. Back up one.');
    expect(await tutor.textContent()).toContain('2 of 6');
    await page.getByRole('button', { name: 'Skip' }).click();
    expect(await tutor.count()).toBe(0);
    expect(problems).toEqual([]);
    expect(b.server.violations).toEqual([]);
    await page.close();
  });

  it('counts the split tabs as the demo core tallies them, at 2000 and at 250 threads', async () => {
    for (const [query, n] of [['', 2000], ['threads=250', 250]] as const) {
      const { page, problems } = await b.openApp({ query, settings: { sampleMail: true } });
      expect(await tabTexts(page)).toEqual(expectedTabs(n));
      expect(problems).toEqual([]);
      await page.close();
    }
    expect(expectedTabs(2000)).toEqual([
      'People 655', 'Notifications 465', 'Newsletters 312', 'Receipts 221', 'Calendar 171', 'Other 176',
    ]);
  });

  it('shows the mailbox with no console error and no CSP violation', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.waitForTimeout(300);
    expect(await page.title()).toBe('Vorlane');
    // Holding Ctrl shows the key caps of the tabs and the rail.
    await page.keyboard.down('Control');
    await page.locator('.app.cmd').waitFor();
    expect(await page.locator('.tab .cap').first().isVisible()).toBe(true);
    expect(await page.locator('.tab .cap').first().textContent()).toBe('Ctrl+1');
    expect(await page.locator('.tool .cap').first().textContent()).toBe('Ctrl+Shift+1');
    await page.keyboard.up('Control');
    await page.locator('.app:not(.cmd)').waitFor();
    expect(await page.locator('.tab .cap').first().isVisible()).toBe(false);
    expect(problems).toEqual([]);
    expect(b.server.violations).toEqual([]);
    await page.close();
  });

  it('lists the accounts in the settings sheet: scope, default, sign-in and removal', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    await page.keyboard.press('Control+,');
    const section = page.getByRole('region', { name: 'Accounts' });
    await section.waitFor();
    const lines = section.locator('.line');
    await expect.poll(() => lines.count()).toBe(4);
    expect(await lines.nth(1).textContent()).toContain('you@sample.example Sample mail.');
    // All accounts are shown and the first is the default, as nothing is stored.
    expect(await section.getByRole('button', { name: 'Show all' }).getAttribute('aria-pressed')).toBe('true');
    const pressed = (name: string) => section.getByRole('button', { name }).getAttribute('aria-pressed');
    expect(await pressed('Default for new mail: you@sample.example')).toBe('true');
    expect(await pressed('Default for new mail: you@work.example')).toBe('false');
    await section.getByRole('button', { name: 'Default for new mail: you@work.example' }).click();
    await expect.poll(() => pressed('Default for new mail: you@work.example')).toBe('true');
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('vl-demo-settings') ?? '{}')['accounts.default'])).toBe(2);

    await section.getByRole('button', { name: 'Add Gmail account' }).click();
    await expect.poll(() => page.locator('.toast').textContent())
      .toContain('Sign-in did not start: Sign-in runs in the desktop app.');

    // "Show only" closes the sheet and narrows the list to that account.
    await section.getByRole('button', { name: 'Show only you@work.example' }).click();
    await expect.poll(() => page.locator('.sheet').count()).toBe(0);
    await page.keyboard.press('Control+,');
    await expect.poll(() => pressed('Show only you@work.example')).toBe('true');
    expect(await pressed('Show all')).toBe('false');

    // Remove asks first; "Keep it" keeps the account.
    await section.getByRole('button', { name: 'Remove you@work.example' }).click();
    const picker = page.getByPlaceholder('Remove you@work.example from this computer? Gmail keeps its mail.');
    await picker.waitFor();
    await page.keyboard.type('keep');
    await page.keyboard.press('Enter');
    await expect.poll(() => picker.count()).toBe(0);
    await page.keyboard.press('Control+,');
    await expect.poll(() => section.locator('.line').count()).toBe(4);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('plays the splash video under the policy with its style nonce', async () => {
    const { page, problems } = await b.openApp({ path: '/splash.html' });
    const video = page.locator('video');
    await video.waitFor({ state: 'attached' });
    expect(await video.evaluate((v: HTMLVideoElement) => [v.muted, v.controls, v.loop, v.autoplay])).toEqual([true, false, false, true]);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(10, 15, 31)');
    expect(await video.evaluate((v) => getComputedStyle(v).objectFit)).toBe('cover');
    await expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.readyState >= 1), { timeout: 10_000 }).toBe(true);
    expect(await video.evaluate((v: HTMLVideoElement) => [v.videoWidth, v.videoHeight, Math.round(v.duration * 10) / 10])).toEqual([1920, 1080, 4.6]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('colour schemes', () => {
  it.each([
    ['dark', 'rgb(11, 16, 32)', 'rgb(255, 255, 255)'],
    ['light', 'rgb(255, 255, 255)', 'rgb(11, 16, 32)'],
  ] as const)('%s scheme', async (scheme, background, foreground) => {
    const b = await startBrowser({ colorScheme: scheme });
    try {
      const { page } = await b.openApp({ settings: { sampleMail: true } });
      await page.locator('.row').first().waitFor();
      const colours = await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.background = 'var(--background)';
        probe.style.color = 'var(--foreground)';
        document.body.append(probe);
        const s = getComputedStyle(probe);
        const c = [s.backgroundColor, s.color];
        probe.remove();
        return c;
      });
      const toRgb = async (c: string) =>
        page.evaluate((value) => {
          const cv = document.createElement('canvas');
          cv.width = cv.height = 1;
          const ctx = cv.getContext('2d')!;
          ctx.fillStyle = value;
          ctx.fillRect(0, 0, 1, 1);
          const [r, g, bb] = ctx.getImageData(0, 0, 1, 1).data;
          return `rgb(${r}, ${g}, ${bb})`;
        }, c);
      expect(await toRgb(colours[0])).toBe(background);
      expect(await toRgb(colours[1])).toBe(foreground);
      // The body paints it.
      expect(await toRgb(await page.evaluate(() => getComputedStyle(document.body).backgroundColor))).toBe(background);
    } finally {
      await b.close();
    }
  });
});

describe('layout in the smallest window', () => {
  let b: Browser;
  beforeAll(async () => {
    b = await startBrowser({ viewport: { width: 720, height: 480 } });
  });
  afterAll(async () => {
    await b?.close();
  });

  it('keeps the rail and header rows at their sizes', async () => {
    const { page, problems } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.row').first().waitFor();
    const box = async (sel: string) => (await page.locator(sel).first().boundingBox())!;
    expect((await box('.rail')).width).toBe(80);
    expect((await box('.rail')).height).toBe(480);
    expect((await box('.bar')).height).toBe(48);
    expect((await box('.nav')).height).toBe(48);
    const drag = await box('.drag');
    expect([drag.x, drag.y, drag.width, drag.height]).toEqual([0, 0, 720, 28]);
    // Nothing scrolls but the panes' own scroll containers.
    expect(await page.evaluate(() => [document.documentElement.scrollHeight, document.body.scrollWidth])).toEqual([480, 720]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('shows every split tab whole, in a split and beside the view title, the selected one with its count', async () => {
    const { page } = await b.openApp({ settings: { sampleMail: true } });
    await page.locator('.tab .n').first().waitFor();
    const tabs = page.locator('.tabs');
    /** The tabs lying whole inside the tab row's visible box. */
    const whole = () => page.evaluate(() => {
      const row = document.querySelector('.tabs')!.getBoundingClientRect();
      return [...document.querySelectorAll('.tab')].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.width > 0 && r.left >= row.left - 0.5 && r.right <= row.right + 0.5;
      }).map((t) => t.firstChild!.textContent);
    });
    const all = ['People', 'Notifications', 'Newsletters', 'Receipts', 'Calendar', 'Other'];
    expect(await whole()).toEqual(all);
    expect(await tabs.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    expect(await tabs.getAttribute('class')).toBe('tabs');
    await page.keyboard.press('6');
    await expect.poll(() => page.locator('.tab[aria-selected=true]').textContent()).toContain('Other');
    expect(await page.locator('.tab .n:visible').count()).toBe(1);
    expect(await whole()).toEqual(all);
    // Outside the splits the view title stays whole beside the tabs.
    await page.keyboard.press('g');
    await page.keyboard.press('i');
    await expect.poll(() => page.locator('.view-title').textContent()).toBe('Inbox.');
    const title = await page.locator('.view-title').boundingBox();
    const row = await tabs.boundingBox();
    const nav = await page.locator('.nav').boundingBox();
    expect(title!.width).toBeGreaterThan(30);
    expect(title!.x).toBeGreaterThanOrEqual(row!.x + row!.width);
    expect(title!.x + title!.width).toBeLessThanOrEqual(nav!.x + nav!.width);
    expect(await whole()).toEqual(all);
    expect(await page.evaluate(() => document.body.scrollWidth)).toBe(720);
    await page.close();
  });

  it('shows a toast on one line at the label size, cut with an ellipsis', async () => {
    // Keys that clash at start raise an error toast.
    const { page } = await b.openApp({ settings: { sampleMail: true, keymap: { next: ['j', 'j'] } } });
    const text = page.locator('.toast .text');
    await text.waitFor();
    await text.evaluate((e) => { e.textContent = 'A notice far longer than the window is wide. '.repeat(6); });
    const look = await text.evaluate((e) => {
      const s = getComputedStyle(e);
      return [s.fontSize, s.whiteSpace, s.textOverflow, s.userSelect, e.scrollWidth > e.clientWidth];
    });
    expect(look).toEqual(['13px', 'nowrap', 'ellipsis', 'none', true]);
    const toast = (await page.locator('.toast').boundingBox())!;
    expect(toast.height).toBeLessThan(40);
    expect(toast.x).toBeGreaterThanOrEqual(16);
    expect(toast.x + toast.width).toBeLessThanOrEqual(704);
    await page.close();
  });
});
