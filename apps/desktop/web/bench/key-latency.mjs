// Key-to-second-frame latency per command, from window.__vlLatency, against the built page and
// the in-page demo core at 2,000 and 1,000,000 sample threads: j pressed 200 times, then 20
// threads opened and closed. Run with `npm run build && node bench/key-latency.mjs`.
import { startBrowser } from '../tests/e2e/harness.mjs';
import { pct } from './stats.mjs';

const SIZES = [2000, 1_000_000];
const PAUSE_MS = 50; // a fast typist's pace between presses

const b = await startBrowser();
try {
  for (const n of SIZES) {
    const { page } = await b.openApp({ query: `threads=${n}`, settings: { sampleMail: true } });
    await page.waitForSelector('#row-0', { timeout: 60_000 });
    await page.waitForTimeout(500);
    for (let i = 0; i < 200; i++) {
      await page.keyboard.press('j');
      await page.waitForTimeout(PAUSE_MS);
    }
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panes.opened .read');
      await page.waitForTimeout(150);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.panes:not(.opened)');
      await page.waitForTimeout(PAUSE_MS);
      await page.keyboard.press('j');
      await page.waitForTimeout(PAUSE_MS);
    }
    await page.waitForTimeout(300);
    const samples = await page.evaluate(() => window.__vlLatency);
    const by = new Map();
    for (const s of samples) by.set(s.interaction, [...(by.get(s.interaction) ?? []), s.ms]);
    for (const [id, ms] of [...by].sort()) {
      ms.sort((a, c) => a - c);
      console.log(`${String(n).padStart(9)} threads  ${id.padEnd(6)} n=${String(ms.length).padStart(3)}` +
        `  median ${pct(ms, 0.5).toFixed(1).padStart(6)} ms  p95 ${pct(ms, 0.95).toFixed(1).padStart(6)} ms` +
        `  max ${ms[ms.length - 1].toFixed(1).padStart(6)} ms`);
    }
    await page.close();
  }
} finally {
  await b.close();
}
