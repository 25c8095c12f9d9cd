// Key-to-painted-frame latency of archive, from window.__vlLatency (the time from the key event
// to the second animation frame after the command ran: the frame after the one that shows the
// change), against the built page and the in-page demo core: 1 and 50 inbox threads archived
// and brought back with z, 30 times each. Run with `npm run build && node bench/action-latency.mjs`.
import { startBrowser } from '../tests/e2e/harness.mjs';

const RUNS = 30;
const COUNTS = [1, 50];

/** Nearest-rank percentile, as the core's latency report computes it. */
function pct(sorted, p) {
  return sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

const b = await startBrowser();
try {
  for (const n of COUNTS) {
    const { page } = await b.openApp({ settings: { sampleMail: true } });
    await page.waitForSelector('#row-0');
    await page.keyboard.press('g');
    await page.keyboard.press('i');
    await page.waitForFunction(() => document.querySelector('.view-title')?.textContent === 'Inbox.');
    await page.waitForTimeout(500);
    // For each e: the time from the key event to the end of the work it started (the list's
    // render included), and to the first frame's callbacks, after which that frame paints the change.
    await page.evaluate(() => {
      window.__vlArchive = [];
      window.addEventListener('keydown', (e) => {
        if (e.key !== 'e') return;
        const t0 = e.timeStamp;
        let work = 0;
        queueMicrotask(() => queueMicrotask(() => { work = performance.now() - t0; }));
        requestAnimationFrame(() => window.__vlArchive.push({ work, frame: performance.now() - t0 }));
      });
    });
    for (let run = 0; run < RUNS; run++) {
      if (n === 1) await page.keyboard.press('x');
      for (let i = 1; i < n; i++) await page.keyboard.press('Shift+J');
      await page.waitForFunction((k) => document.querySelectorAll('.row.sel').length >= Math.min(k, 20), n);
      await page.keyboard.press('e');
      await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'Archived.');
      await page.waitForTimeout(300); // the core's change event and the list's refresh
      await page.keyboard.press('z');
      await page.waitForFunction(() => document.querySelector('.toast .text')?.textContent === 'Undone.');
      await page.keyboard.press('g');
      await page.keyboard.press('i');
      await page.waitForTimeout(300);
    }
    await page.waitForTimeout(300);
    const ms = (await page.evaluate(() => window.__vlLatency))
      .filter((s) => s.interaction === 'archive').map((s) => s.ms).sort((a, c) => a - c);
    const own = await page.evaluate(() => window.__vlArchive);
    const line = (what, xs) => {
      xs.sort((a, c) => a - c);
      console.log(`archive of ${String(n).padStart(2)}  ${what.padEnd(28)} n=${xs.length}  p50 ${pct(xs, 0.5).toFixed(1).padStart(5)} ms` +
        `  p95 ${pct(xs, 0.95).toFixed(1).padStart(5)} ms  max ${xs[xs.length - 1].toFixed(1).padStart(5)} ms`);
    };
    line('key to work done', own.map((s) => s.work));
    line('key to its frame painting', own.map((s) => s.frame));
    line('key to the frame after it', ms);
    await page.close();
  }
} finally {
  await b.close();
}
