// Browser tests against the built page: a static server with the content-security policy, and
// Chromium driven by playwright-core. Every page opened through `openApp` records its console
// errors, uncaught exceptions and CSP violations.
import { chromium } from 'playwright-core';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './server.mjs';

export const CHROMIUM = process.env.VL_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * Starts the server and a browser. Answers { server, context, openApp, openMailbox, close }.
 * options.colorScheme: 'dark' | 'light' (default dark); options.viewport: { width, height }.
 */
export async function startBrowser({ colorScheme = 'dark', viewport = { width: 1200, height: 800 } } = {}) {
  const server = await startServer();
  const dir = await mkdtemp(join(tmpdir(), 'vl-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    colorScheme,
    viewport,
  });
  for (const p of context.pages()) await p.close();

  /**
   * Opens the page. options.query: URL query string without "?" (e.g. "threads=250");
   * options.settings: the demo core's stored settings, or null for empty storage (the default);
   * options.path: the page's path (default /index.html); options.init: a function to run in the
   * page before its own scripts (page.addInitScript).
   * Answers { page, problems } where problems lists console errors, page errors and CSP violations.
   */
  async function openApp({ query = '', settings = null, path = '/index.html', init = null } = {}) {
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    if (init) await page.addInitScript(init);
    // Storage belongs to the origin: set it from a page of the origin before the app loads.
    await page.goto(`${server.url}/__blank`);
    await page.evaluate((s) => {
      localStorage.clear();
      if (s) localStorage.setItem('vl-demo-settings', JSON.stringify(s));
    }, settings);
    await page.goto(`${server.url}${path}${query ? `?${query}` : ''}`);
    return { page, problems };
  }

  /** The app on the demo's sample mail, once the list shows its first row. */
  async function openMailbox(query = '') {
    const app = await openApp({ settings: { sampleMail: true }, query });
    await app.page.waitForSelector('#row-0');
    return app;
  }

  async function close() {
    await context.close();
    await server.close();
    await rm(dir, { recursive: true, force: true });
  }

  return { server, context, openApp, openMailbox, close };
}

/**
 * Waits until the page has no call pending with the demo core and begins none through two frames:
 * what it does about a change it was told of (the core's event, the refresh that follows) is shown
 * by then. The barrier for a test that asserts that something did not happen.
 */
export async function quiet(page) {
  await page.waitForFunction(() => new Promise((resolve) => {
    const calls = window.__vlDemoCalls;
    const begun = calls.begun;
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(calls.begun === begun && calls.answered === begun)));
  }));
}

