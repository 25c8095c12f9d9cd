// Key-to-painted-frame latency of archive (e), delete (#) and mark read (Shift+I) of 1 and 50 inbox
// threads, and of the undo (z) of each, against the built page and the in-page demo core, 30 times
// each. The page's own measure is window.__vlLatency (the key event to the second animation frame
// after the command ran: the frame after the one that shows the change); the bench adds the key to
// the end of the work it started and to the first frame's callbacks. Every run checks that the
// selection held exactly the threads asked for, that each of them changed (left the list, or lost
// its unread mark) and that undo brought each back. Run with
// `npm run build && node bench/action-latency.mjs`.
import { startBrowser } from '../tests/e2e/harness.mjs';
import { pct } from './stats.mjs';

const RUNS = 30;
const COUNTS = [1, 50];
const ACTIONS = [
  { name: 'archive', key: 'e', done: 'Archived.', leaves: true },
  { name: 'trash', key: '#', done: 'Deleted.', leaves: true },
  { name: 'read', key: 'Shift+I', done: 'Read.', leaves: false },
];
// Tall enough that the 50 selected rows are all drawn at once, so that each can be checked.
const VIEWPORT = { width: 1200, height: 2400 };

/** "p50 / p95 / max" of the samples, in ms. */
function figures(xs) {
  const s = [...xs].sort((a, c) => a - c);
  if (s.length === 0) return '-'.padStart(20);
  const f = (x) => x.toFixed(1).padStart(5);
  return `${f(pct(s, 0.5))} ${f(pct(s, 0.95))} ${f(s[s.length - 1])}`;
}

/** The drawn rows: label, place and whether unread, in list order. */
const drawnRows = (page) => page.$$eval('.row[id]', (rows) =>
  rows.map((r) => ({ id: r.id, label: r.getAttribute('aria-label'), unread: r.classList.contains('unread'), sel: r.classList.contains('sel') })));
const toastIs = (page, text) =>
  page.waitForFunction((t) => document.querySelector('.toast .text')?.textContent === t, text);
/** The label without its unread mark, which a read mark changes. */
const bare = (label) => label.replace(', unread', '');

function check(ok, what) {
  if (!ok) throw new Error(`bench check failed: ${what}`);
}

async function goToInbox(page) {
  await page.keyboard.press('g');
  await page.keyboard.press('i');
  await page.waitForFunction(() => document.querySelector('.view-title')?.textContent === 'Inbox.' &&
    document.querySelector('.row.on')?.id === 'row-0');
}

const b = await startBrowser({ viewport: VIEWPORT });
const table = [];
try {
  for (const action of ACTIONS) {
    for (const n of COUNTS) {
      const { page } = await b.openApp({ settings: { sampleMail: true } });
      await page.waitForSelector('#row-0');
      await goToInbox(page);
      await page.waitForTimeout(500);
      // The first unread thread is where every run starts, so that a read mark changes something.
      const start = (await drawnRows(page)).findIndex((r) => r.unread);
      check(start >= 0, 'an unread thread in the inbox');
      await page.evaluate((keys) => {
        window.__vlOwn = [];
        window.addEventListener('keydown', (e) => {
          if (!keys.includes(e.key)) return;
          const t0 = e.timeStamp;
          const sample = { key: e.key, work: 0, frame: 0 };
          queueMicrotask(() => queueMicrotask(() => { sample.work = performance.now() - t0; }));
          requestAnimationFrame(() => { sample.frame = performance.now() - t0; window.__vlOwn.push(sample); });
        });
      }, [action.key.replace('Shift+', ''), 'z']);

      for (let run = 0; run < RUNS; run++) {
        for (let i = 0; i < start; i++) await page.keyboard.press('j');
        await page.keyboard.press('x');
        for (let i = 1; i < n; i++) await page.keyboard.press('Shift+J');
        await page.waitForFunction((k) => document.querySelector('.status')?.textContent?.includes(`${k} selected.`), n);
        const before = await drawnRows(page);
        const chosen = before.filter((r) => r.sel);
        check(chosen.length === n, `${n} rows drawn as selected, not ${chosen.length}`);
        const unreadBefore = before.filter((r) => r.unread).map((r) => r.id);

        await page.keyboard.press(action.key);
        await toastIs(page, action.done);
        await page.waitForTimeout(300); // the core's change event and the list's refresh
        const after = await drawnRows(page);
        if (action.leaves) {
          const left = new Set(after.map((r) => r.label));
          check(chosen.every((r) => !left.has(r.label)), `all ${n} ${action.name} rows left the list`);
        } else {
          const place = new Map(after.map((r) => [r.id, r]));
          check(chosen.every((r) => place.get(r.id) && !place.get(r.id).unread && bare(place.get(r.id).label) === bare(r.label)),
            `all ${n} rows marked read in place`);
        }

        await page.keyboard.press('z');
        await toastIs(page, 'Undone.');
        await page.waitForTimeout(300);
        const back = await drawnRows(page);
        const labels = new Set(back.map((r) => r.label));
        check(chosen.every((r) => labels.has(r.label)), `all ${n} rows back as they were after undoing ${action.name}`);
        if (!action.leaves) {
          check(JSON.stringify(back.filter((r) => r.unread).map((r) => r.id)) === JSON.stringify(unreadBefore),
            'the same rows unread after undoing the read mark');
        }
        await goToInbox(page);
      }
      await page.waitForTimeout(300);
      const samples = await page.evaluate(() => window.__vlLatency);
      const own = await page.evaluate(() => window.__vlOwn);
      for (const [what, interaction, key] of [[action.name, action.name, action.key.replace('Shift+', '')], [`undo ${action.name}`, 'undo', 'z']]) {
        const mine = own.filter((s) => s.key === key);
        const page = samples.filter((s) => s.interaction === interaction).map((s) => s.ms);
        check(mine.length === RUNS && page.length === RUNS, `${RUNS} samples of ${what} of ${n}`);
        table.push({ what, n, work: figures(mine.map((s) => s.work)), frame: figures(mine.map((s) => s.frame)), after: figures(page) });
      }
      await page.close();
    }
  }
} finally {
  await b.close();
}

console.log(`${RUNS} runs per case, viewport ${VIEWPORT.width}x${VIEWPORT.height}; p50 / p95 / max in ms`);
console.log(`${'case'.padEnd(16)}${'threads'.padStart(8)}   ${'key to work done'.padEnd(20)}  ${'key to its frame'.padEnd(20)}  key to the frame after (page)`);
for (const r of table) console.log(`${r.what.padEnd(16)}${String(r.n).padStart(8)}   ${r.work}   ${r.frame}   ${r.after}`);
