// Time from navigation to the first painted thread rows, against the built page and the in-page
// demo core, at 2,000 and 1,000,000 sample threads (median of 5 runs each).
// Run with `npm run bench` (builds first).
import { startBrowser } from '../tests/e2e/harness.mjs';

const RUNS = 5;
const SIZES = [2000, 1_000_000];

const b = await startBrowser();
try {
  // One unmeasured load warms the browser's caches and code paths.
  const warm = await b.openApp({ settings: { sampleMail: true } });
  await warm.page.locator('.row').first().waitFor();
  await warm.page.close();
  for (const n of SIZES) {
    const times = [];
    const scripts = [];
    for (let i = 0; i < RUNS; i++) {
      const { page, problems } = await b.openApp({
        query: `threads=${n}`,
        settings: { sampleMail: true },
        init: () => {
          // Milliseconds since navigation start to the frame after the first rows appear.
          const mark = () => requestAnimationFrame(() => requestAnimationFrame(() => {
            window.__vlFirstRows = performance.now();
          }));
          new MutationObserver((_, obs) => {
            if (document.querySelector('.row')) {
              obs.disconnect();
              mark();
            }
          }).observe(document, { childList: true, subtree: true });
        },
      });
      await page.waitForFunction(() => typeof window.__vlFirstRows === 'number', null, { timeout: 60_000 });
      times.push(await page.evaluate(() => window.__vlFirstRows));
      // The part spent before the page's script ran: loading and parsing the bundle.
      scripts.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd));
      if (problems.length) throw new Error(`page problems: ${problems.join('; ')}`);
      await page.close();
    }
    times.sort((a, c) => a - c);
    scripts.sort((a, c) => a - c);
    const median = (list) => list[Math.floor(list.length / 2)];
    console.log(
      `${n.toLocaleString('en-US')} threads: first rows painted after ${median(times).toFixed(1)} ms ` +
        `(median of ${RUNS}; runs ${times.map((t) => t.toFixed(0)).join(', ')} ms; ` +
        `script loaded and run by ${median(scripts).toFixed(1)} ms)`,
    );
  }
} finally {
  await b.close();
}
