// Figures of the sheets, the key-hint footer, the sync status and the palette backdrop, against the
// built page and the demo core in Chromium (software WebGL): settings sheet and palette open to
// painted frame, key-hint ranking per render, the progress sheet's polling (1 Hz per account), and
// the backdrop's frame at 1200 × 800. Run with `npm run build && node bench/sheets.mjs`.
import { createServer } from 'vite';
import { startBrowser } from '../tests/e2e/harness.mjs';
import { pct } from './stats.mjs';

const fmt = (ms) => `${ms.toFixed(2)} ms`;

// Ranking: the footer's own functions, loaded through Vite.
const vite = await createServer({ server: { middlewareMode: true }, appType: 'custom', logLevel: 'error' });
try {
  const { rankHints, DAY_MS } = await vite.ssrLoadModule('/src/features/keys/hints.ts');
  const today = Math.floor(Date.now() / DAY_MS);
  // A heavy table: 60 commands used on each of the 14 days in every context.
  const usage = {};
  for (const c of ['list', 'thread', 'composer', 'search']) {
    usage[c] = {};
    for (const id of ['archive', 'select', 'open', 'reply', 'trash', 'snooze', 'label', 'cc', 'send', 'back', ...Array.from({ length: 50 }, (_, i) => `x${i}`)]) {
      usage[c][id] = Object.fromEntries(Array.from({ length: 14 }, (_, d) => [today - d, 1 + d]));
    }
  }
  const times = [];
  for (let round = 0; round < 2000; round++) {
    const t0 = performance.now();
    for (const c of ['list', 'thread', 'composer', 'search']) rankHints(c, usage, Date.now());
    times.push((performance.now() - t0) / 4);
  }
  console.log(`key hints: ranking one context ${fmt(pct(times, 0.5))} median, ${fmt(pct(times, 0.95))} p95 (60 used commands × 14 days)`);
} finally {
  await vite.close();
}

const b = await startBrowser();
try {
  const { page } = await b.openApp({ query: 'gmail=600000', settings: { sampleMail: true } });
  await page.locator('.row').first().waitFor();
  await page.waitForTimeout(1500);

  // Open to the first painted frame, keyed as the user does: settings (Ctrl+,) and the palette (Ctrl+K).
  const openTimes = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const key = (target, k, code) => target.dispatchEvent(new KeyboardEvent('keydown', { key: k, code, ctrlKey: true, bubbles: true, cancelable: true }));
    const out = { settings: [], palette: [] };
    for (const [name, k, code, sel] of [['settings', ',', 'Comma', '.sheet'], ['palette', 'k', 'KeyK', '.field-host:not(.off)']]) {
      for (let i = 0; i < 30; i++) {
        const list = document.querySelector('.list');
        list.focus();
        await frame();
        const t0 = performance.now();
        key(list, k, code);
        await new Promise((r) => requestAnimationFrame(r));
        if (!document.querySelector(sel)) throw new Error(`${name} did not open`);
        out[name].push(performance.now() - t0);
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
        await frame();
        await new Promise((r) => setTimeout(r, 200)); // past the settled reopening
      }
    }
    return out;
  });
  for (const [name, xs] of Object.entries(openTimes)) {
    console.log(`${name}: key to first painted frame ${fmt(pct(xs, 0.5))} median, ${fmt(pct(xs, 0.95))} p95 (two frames: 33.3 ms)`);
  }

  // The progress sheet's polling: main-thread time per second with the sheet open, less closed.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async (ms) => {
    const m0 = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    await page.waitForTimeout(ms);
    const m1 = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    return ((m1 - m0) * 1000) / (ms / 1000);
  };
  const closed = await busy(10_000);
  await page.keyboard.press('Control+Shift+7');
  await page.locator('.allow').waitFor();
  const open = await busy(10_000);
  await page.keyboard.press('Escape');
  console.log(`progress sheet: main thread ${fmt(closed)} per second closed, ${fmt(open)} open: ${fmt(open - closed)} per poll of one account`);

  // The backdrop: JavaScript per frame (step and buffers), and the draw waited for with readPixels.
  const { page: p2 } = await b.openApp({
    settings: { sampleMail: true },
    init: () => {
      const times = (window.__bdBench = { js: [], gpu: [], gaps: [] });
      const px = new Uint8Array(4);
      for (const name of ['drawArrays', 'drawElements']) {
        const draw = WebGL2RenderingContext.prototype[name];
        WebGL2RenderingContext.prototype[name] = function (...a) {
          const t0 = performance.now();
          draw.apply(this, a);
          this.readPixels(0, 0, 1, 1, this.RGBA, this.UNSIGNED_BYTE, px);
          times.gpu.push(performance.now() - t0);
        };
      }
      const raf = window.requestAnimationFrame.bind(window);
      let last = 0;
      window.requestAnimationFrame = (cb) => raf((t) => {
        // The time between frames: everything a frame costs, the compositor's part included (a
        // longer pause is a loop that slept, not a frame).
        if (t > last && t - last < 250) times.gaps.push(t - last);
        last = t;
        const t0 = performance.now();
        cb(t);
        times.js.push(performance.now() - t0 - (times.pendingGpu ?? 0));
      });
    },
  });
  await p2.locator('.row').first().waitFor();
  await p2.waitForTimeout(1500);
  await p2.evaluate(() => { window.__bdBench.js = []; window.__bdBench.gpu = []; window.__bdBench.gaps = []; });
  await p2.keyboard.press('Control+k');
  await p2.waitForTimeout(2500);
  for (const ch of 'archive') {
    await p2.keyboard.type(ch);
    await p2.waitForTimeout(150);
  }
  await p2.waitForTimeout(1500);
  const bd = await p2.evaluate(() => ({ ...window.__bdBench, stats: window.__vlBackdrop }));
  const gpuSum = bd.gpu.reduce((x, y) => x + y, 0);
  const jsTotal = bd.js.reduce((x, y) => x + y, 0) - gpuSum;
  console.log(`backdrop at 1200 × 800: ${bd.stats.filings} filings, ${bd.stats.frames} frames drawn of ${bd.js.length} animation frames; ` +
    `draw (software renderer, waited for) ${fmt(pct(bd.gpu, 0.5))} median, ${fmt(pct(bd.gpu, 0.95))} p95; ` +
    `JavaScript ${fmt(jsTotal / Math.max(1, bd.stats.frames))} per drawn frame; ` +
    `between frames ${fmt(pct(bd.gaps, 0.5))} median, ${fmt(pct(bd.gaps, 0.95))} p95 (60 Hz: 16.7 ms)`);
} finally {
  await b.close();
}
