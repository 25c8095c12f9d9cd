// Keystroke-to-painted-results latency of search typing, against the built page and the in-page
// demo core at 2,000 sample threads. Each key pressed in the query field is timed from its keydown
// to the second animation frame after it, as the page's own latency capture times commands: the
// demo core answers the small keyword pass in a microtask, so by the first frame the hits for the
// new query are rendered and by the second they are painted. Queries are typed a key at a time at
// a fast typist's pace, then cleared after a pause that lets the later passes run.
// Run with `npm run build && node bench/search-latency.mjs`.
import { startBrowser } from '../tests/e2e/harness.mjs';
import { pct } from './stats.mjs';

const THREADS = 2000;
const QUERIES = ['invoice', 'meeting', 'the', 'from:mira', 'flight receipt', 'password', 'invocie', 'garden notes', 'is:unread', 'lisbon'];
const ROUNDS = 3;
const PACE_MS = 80;

const b = await startBrowser();
try {
  const { page } = await b.openApp({ query: `threads=${THREADS}`, settings: { sampleMail: true } });
  await page.waitForSelector('#row-0', { timeout: 60_000 });
  await page.evaluate(() => {
    window.__searchMs = [];
    addEventListener('keydown', (e) => {
      if (!(e.target instanceof HTMLInputElement) || !e.target.closest('.query')) return;
      const start = e.timeStamp;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        window.__searchMs.push({ ms: performance.now() - start, query: e.target.value });
      }));
    }, true);
  });
  await page.keyboard.press('/');
  await page.waitForSelector('.query input:focus');
  for (let round = 0; round < ROUNDS; round++) {
    for (const q of QUERIES) {
      for (const ch of q) {
        await page.keyboard.type(ch);
        await page.waitForTimeout(PACE_MS);
      }
      await page.waitForTimeout(600); // the later passes run
      await page.keyboard.press('Control+a');
      await page.keyboard.press('Backspace');
      await page.waitForTimeout(200);
    }
  }
  const samples = await page.evaluate(() => window.__searchMs.map((s) => s.ms));
  const ms = samples.sort((a, c) => a - c);
  console.log(`${THREADS} threads  keystroke to painted results  n=${ms.length}` +
    `  median ${pct(ms, 0.5).toFixed(1)} ms  p95 ${pct(ms, 0.95).toFixed(1)} ms  max ${ms[ms.length - 1].toFixed(1)} ms` +
    `  (two frames: 33.3 ms)`);
  await page.close();
} finally {
  await b.close();
}
