#!/usr/bin/env python3
"""Key latency and rest in the product binary on the demo profile, driven by real X key presses (XTest):

- key to the next painted frame, p50 / p95 over N presses each: j, k, Enter, Esc, Ctrl+K, a keystroke in
  the palette, a keystroke in search, C, a key in a composer holding 100 KB, E, Z, and an unbound key as
  the baseline of the same run: from the moment the key is sent to the X server to the page's frame after
  the next (the first frame that can show what the key did), seen by a listener this script installs;
- IPC calls per E (the bridge's messages between one E and the next);
- wake-ups per second at rest (threads of all the app's processes woken from sleep; every context switch beside), CPU with the palette open
  and idle, the resident memory of all the app's processes after the demo's first sync;
- exec to the painted list (app_ready maps the main window), cold and warm, median of 5.

Needs a display and a session bus; print the load average beside the figures:
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 bench/desktop-latency/desktop_latency.py \\
      --binary build/apps/desktop/native/vorlane_desktop
With --rest only the figures of an app at rest are taken (wake-ups at rest per thread, CPU with the palette
open and idle), first with no WebDriver session (the driver's own traffic costs hundreds of wake-ups a
second), then with one (adding the page's frames and timers and its errors); --vs BINARY takes them of a
second binary too, started alternately in the same sitting:
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 bench/desktop-latency/desktop_latency.py \\
      --binary build/apps/desktop/native/vorlane_desktop --rest --vs OTHER_BINARY
WebKit paints each frame into a fresh shared buffer and faults in a page for each 4 KiB of the area repainted;
on a virtual machine, where a fault costs about 10 us, that is 5-9 ms of a frame that repaints the list, and a
kernel that gives shared memory huge pages takes most of it away: the policy in force is printed with the load,
and figures compare only under one policy.
`--only ctrl+k,palette,search` measures only those (the unbound-key baseline always runs). Each key's line
gives p50 / p95 ms to the painted frame and to the frame after, each with its multiples of the baseline's.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'tests'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'bench'))
import window_harness as w  # noqa: E402
from shell_bench import time_to_ready  # noqa: E402

PAUSE_S = 0.12

# Each keydown on the window, with the wall-clock times of the next painted frame and of the frame after it.
# rAF runs before a frame's paint and a message posted from it is handled once that frame is painted, so
# the first is the end of the frame that shows what the key did; the second (the next rAF) is one frame
# later, the figure earlier runs quoted. Tasks the key queued (answers, timers) may run before the message:
# the painted frame is then taken as no later than the next rAF. The key's start is taken on this side, when the X server is sent it:
# the event's own timeStamp is not on performance.now()'s clock in WebKit once two views share a web
# process, and the time from the X server to the handler is part of what a user waits for.
RECORDER = '''
window.__vlKeys = [];
const wall = () => performance.timeOrigin + performance.now();
addEventListener('keydown', (e) => {
  const key = e.key;
  requestAnimationFrame(() => {
    const entry = [key, 0, 0];
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { entry[1] = entry[1] || wall(); };
    ch.port2.postMessage(0);
    requestAnimationFrame(() => { entry[2] = wall(); entry[1] = entry[1] || entry[2]; window.__vlKeys.push(entry); });
  });
}, true);
const h = window.webkit.messageHandlers.vorlane;
const post = h.postMessage.bind(h);
window.__vlCalls = [];
try { h.postMessage = (m) => { window.__vlCalls.push(m[2]); return post(m); }; } catch (e) { window.__vlCalls = null; }
'''

# The page's name (KeyboardEvent.key) of each X keysym pressed here.
PAGE_KEY = {'Return': 'Enter', 'BackSpace': 'Backspace', 'slash': '/', 'space': ' ', 'Control_L': 'Control'}


def report(name, samples, baseline=None):
    """One line of the table: the key's p50 and p95 in ms to its painted frame and to the frame after,
    each with its ratios to the baseline's. `samples` are (painted, frame after) pairs."""
    if not samples:
        print(f'{name:<28} no samples', flush=True)
        return

    def figures(i):
        ms = [s[i] for s in samples]
        base = [s[i] for s in baseline] if baseline else None
        ratio = lambda p: f'x{pct(ms, p) / pct(base, p):.1f}' if pct(base, p) > 0 else 'x-'
        ratios = f' ({ratio(50)}/{ratio(95)})' if base else ''
        return f'{pct(ms, 50):6.1f} / {pct(ms, 95):6.1f}{ratios:<14}'

    print(f'{name:<28} n={len(samples):<4} painted {figures(0)}  frame after {figures(1)}', flush=True)


def pct(values, p):
    v = sorted(values)
    return v[max(0, -(-len(v) * p // 100) - 1)]


def app_pids(pid):
    """The app and its descendants (web and network processes)."""
    parents = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    stat = f.read()
                parents[int(entry)] = int(stat[stat.rindex(')') + 2:].split()[1])
            except OSError:
                pass
    out = {pid}
    grew = True
    while grew:
        grew = False
        for p, parent in parents.items():
            if parent in out and p not in out:
                out.add(p)
                grew = True
    return sorted(out)


def status_sum(pids, field):
    total = 0
    for p in pids:
        try:
            for task in os.listdir(f'/proc/{p}/task'):
                with open(f'/proc/{p}/task/{task}/status') as f:
                    for line in f:
                        if line.startswith(field):
                            total += int(line.split()[1])
        except OSError:
            pass
    return total


EVERY_SWITCH = ('voluntary_ctxt_switches:', 'nonvoluntary_ctxt_switches:')
WAKE_UPS = ('voluntary_ctxt_switches:',)  # a thread that slept and was woken, not preempted by a busy machine


def thread_switches(pids, kinds=EVERY_SWITCH):
    """Context switches of the `kinds` per thread: {(process name, thread name): count}."""
    out = {}
    for p in pids:
        try:
            with open(f'/proc/{p}/comm') as f:
                proc = f.read().strip()
            for task in os.listdir(f'/proc/{p}/task'):
                n = 0
                with open(f'/proc/{p}/task/{task}/status') as f:
                    for line in f:
                        if line.startswith('Name:'):
                            name = line.split(None, 1)[1].strip()
                        elif line.startswith(kinds):
                            n += int(line.split()[1])
                key = (proc, f'{name}/{task}')
                out[key] = out.get(key, 0) + n
        except OSError:
            pass
    return out


def switches(pids):
    return status_sum(pids, 'voluntary_ctxt_switches:') + status_sum(pids, 'nonvoluntary_ctxt_switches:')


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f'/proc/{p}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def memory_kb(pid):
    """(resident, proportional) kB of one process: its VmRSS counts every shared library page it maps in full,
    its Pss shares each such page among the processes mapping it, so the Pss of all the app's processes adds up."""
    rss = pss = 0
    try:
        with open(f'/proc/{pid}/status') as f:
            rss = next((int(line.split()[1]) for line in f if line.startswith('VmRSS:')), 0)
        with open(f'/proc/{pid}/smaps_rollup') as f:
            pss = next((int(line.split()[1]) for line in f if line.startswith('Pss:')), 0)
    except OSError:
        pass
    return rss, pss


def memory_line(pids):
    """The resident memory of `pids`, whole and per process, with the proportional sum beside it."""
    parts, rss_total, pss_total = [], 0, 0
    for p in pids:
        rss, pss = memory_kb(p)
        rss_total, pss_total = rss_total + rss, pss_total + pss
        try:
            with open(f'/proc/{p}/comm') as f:
                name = f.read().strip()
        except OSError:
            name = str(p)
        parts.append(f'{name} {rss / 1024:.0f}')
    return (f'resident memory of {len(pids)} processes after the first sync: {rss_total / 1024:.0f} MB '
            f'({", ".join(parts)}; proportional {pss_total / 1024:.0f} MB)')


class Session:
    def __init__(self, driver, x):
        self.driver, self.x = driver, x
        self.baseline = None
        self.sent = []

    def report(self, name, ms):
        report(name, ms, self.baseline)

    def taken(self):
        """The latencies of the keys pressed since the last call, as [(page key, (painted ms, frame after
        ms))]: each key's frames paired in order with the times its presses were sent."""
        frames = self.driver.run('const k = window.__vlKeys; window.__vlKeys = []; return k;')
        sent, self.sent = self.sent, []
        out = []
        for key in {k for k, _ in sent}:
            starts = [t for k, t in sent if k == key]
            ends = [(painted, after) for k, painted, after in frames if k == key]
            if len(starts) != len(ends):
                print(f'  {key!r}: {len(starts)} presses sent, {len(ends)} seen by the page; not counted', flush=True)
                continue
            out += [(key, (p - start, a - start)) for start, (p, a) in zip(starts, ends)]
        return out

    def press(self, *keys):
        self.sent.append((PAGE_KEY.get(keys[-1], keys[-1]), time.time() * 1000))
        w.press(self.x, *keys, pause=0)
        time.sleep(PAUSE_S)

    def measure(self, name, n, step, key):
        """Runs `step(i)` n times; answers the latencies of the presses of `key`."""
        self.taken()
        for i in range(n):
            step(i)
        time.sleep(0.5)
        ms = [t for k, t in self.taken() if k == key]
        self.report(name, ms)
        return ms


# Counts the page's own wake-ups by where they were scheduled: frames asked for, timers fired, and the
# animations running.
PROBE = '''
window.__vlWakes = {};
window.__vlErrors = [];
addEventListener('error', (e) => window.__vlErrors.push(String(e.message)));
const note = (kind) => { const at = ((new Error().stack || '').split('\\n')[2] || '?').trim(); return kind + ' ' + at; };
const hit = (k) => { const c = window.__vlWakes; c[k] = (c[k] || 0) + 1; };
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (cb) => { const k = note('frame'); return raf((t) => { hit(k); cb(t); }); };
const st = window.setTimeout.bind(window);
window.setTimeout = (cb, ms, ...a) => { const k = note('timeout ' + ms); return st((...b) => { hit(k); if (typeof cb === 'function') cb(...b); }, ms, ...a); };
const si = window.setInterval.bind(window);
window.setInterval = (cb, ms, ...a) => { const k = note('interval ' + ms); return si((...b) => { hit(k); if (typeof cb === 'function') cb(...b); }, ms, ...a); };
'''
PROBE_READ = '''
const c = window.__vlWakes || {}; window.__vlWakes = {};
const running = document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => (a.animationName || a.constructor.name) + ' on ' + ((a.effect && a.effect.target && a.effect.target.className) || '?'));
return [c, running];
'''


def page_wakes(driver, what):
    """Prints what the page woke for since the last call."""
    counts, running = driver.run(PROBE_READ)
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
    print(f'  page, {what}: ' + ('; '.join(f'{n} x {k}' for k, n in top) or 'no frames or timers') +
          (f'; animations running: {running}' if running else ''), flush=True)


def woken(before, after, seconds):
    """Wake-ups a second between two thread_switches readings: (total, 'process:thread rate, ...')."""
    rates = sorted(((after[k] - before.get(k, 0)) / seconds, k) for k in after if after[k] != before.get(k, 0))
    return sum(r for r, _ in rates), ', '.join(f'{p}:{t.split("/")[0]} {r:.1f}' for r, (p, t) in reversed(rates))


# The caret blinks this long after the last key, as in GTK's entries (gtk-cursor-blink-timeout's default),
# then rests: the palette is idle from then on.
CARET_BLINKS_S = 10
SCROLLBARS_FADE_S = 6


def palette_idle(x, pids, seconds):
    """Opens the palette, types "arch", and measures the app idle for `seconds` once the caret rests: (CPU % of
    a core, wake-ups a second, by thread)."""
    w.press(x, 'Control_L', 'k', pause=0)
    time.sleep(0.5)
    for c in 'arch':
        w.press(x, c, pause=0)
        time.sleep(PAUSE_S)
    time.sleep(CARET_BLINKS_S + 2)
    cpu, total, _, by = at_rest(pids, seconds)
    return cpu, total, by


def at_rest(pids, seconds):
    """`pids` over `seconds`: (CPU % of a core, wake-ups a second (threads woken from sleep), every context
    switch a second (preemptions too, which a busy machine adds), wake-ups by thread)."""
    ticks = cpu_ticks(pids)
    before, before_all = thread_switches(pids, WAKE_UPS), thread_switches(pids)
    time.sleep(seconds)
    total, by = woken(before, thread_switches(pids, WAKE_UPS), seconds)
    every, _ = woken(before_all, thread_switches(pids), seconds)
    cpu = (cpu_ticks(pids) - ticks) / os.sysconf('SC_CLK_TCK') / seconds * 100
    return cpu, total, every, by


def rest_line(pids, seconds, what):
    """at_rest as a line of the report."""
    cpu, total, every, by = at_rest(pids, seconds)
    return (f'{what}: {total:.2f} a second ({every:.2f} context switches a second, CPU {cpu:.2f} % of a core); '
            f'by thread: {by}')


def rest_plain(binary, x, tmp, name, seconds):
    """The same figures of the app started as users start it, with no WebDriver session: the driver's own
    traffic with the web process costs hundreds of wake-ups a second."""
    home, env = w.prepare(tmp, name, {'VORLANE_DEMO': '1'})
    proc = w.start(binary, env, home)
    try:
        w.wait_until('main shows', lambda: x.shown(proc.pid) == {'main'}, 60)
        pids = app_pids(proc.pid)
        # The demo's first sync, its classification and embedding: over once the app uses under 2 % of a core
        # for 10 s (on a busy machine a shorter lull comes while they still run).
        deadline, quiet = time.time() + 600, 0
        while time.time() < deadline and quiet < 2:
            ticks = cpu_ticks(pids)
            time.sleep(5)
            quiet = quiet + 1 if (cpu_ticks(pids) - ticks) / os.sysconf('SC_CLK_TCK') / 5 < 0.02 else 0
        pids = app_pids(proc.pid)
        print(f'{name}: no driver: {rest_line(pids, seconds, "wake-ups at rest, window unfocused")}', flush=True)
        # The X focus follows the pointer (no window manager): the window gets it, the list's row has the focus.
        # The pointer's arrival shows the views' overlay scrollbars, which WebKit fades out over the next
        # seconds (a frame every few ms, ended by itself): rest starts after.
        w.pointer_on_main(x, proc.pid)
        time.sleep(SCROLLBARS_FADE_S)
        print(f'{name}: no driver: {rest_line(pids, seconds, "wake-ups at rest, a row focused")}', flush=True)
        cpu, total, by = palette_idle(x, pids, seconds)
        print(f'{name}: no driver: CPU with the palette open and idle: {cpu:.2f} % of a core, {total:.2f} wake-ups '
              f'a second; by thread: {by}', flush=True)
    finally:
        w.end(proc.pid)


def rest(binary, driver_path, x, tmp, name, seconds):
    """Wake-ups at rest (with the threads that woke) and CPU with the palette open and idle: one start."""
    ns = argparse.Namespace(real=binary, driver=driver_path)
    driver, pid, _ = w.demo_window(ns, x, tmp, name)
    try:
        pids = app_pids(pid)
        driver.run(PROBE)
        time.sleep(2)
        driver.run(PROBE_READ)
        before = thread_switches(pids)
        time.sleep(seconds)
        after = thread_switches(pids)
        woke = sorted(((after[k] - before.get(k, 0)) / seconds, k) for k in after if after[k] != before.get(k, 0))
        total = sum(r for r, _ in woke)
        print(f'{name}: wake-ups at rest: {total:.1f} a second; by thread: ' +
              ', '.join(f'{p}:{t.split("/")[0]} {r:.1f}' for r, (p, t) in reversed(woke)), flush=True)
        page_wakes(driver, 'at rest')
        cpu, total, _ = palette_idle(x, pids, seconds)
        print(f'{name}: CPU with the palette open and idle: {cpu:.1f} % of a core, {total:.1f} wake-ups a second',
              flush=True)
        page_wakes(driver, 'palette idle')
        # A composer session: its text area grows with the text.
        for key in ('Escape', 'c'):
            w.press(x, key, pause=0)
            time.sleep(0.5)
        for c in 'hello there ' * 4:
            w.press(x, 'space' if c == ' ' else c, pause=0)
            time.sleep(0.03)
        w.press(x, 'Return', pause=0)
        time.sleep(0.5)
        w.press(x, 'Escape', pause=0)
        time.sleep(0.5)
        errors = driver.run('return window.__vlErrors')
        print(f'{name}: page errors in a palette and a composer session: {len(errors)} {errors[:3]}', flush=True)
        # Reading: each message's frame is sized to its content by an observer of the frame's root.
        w.press(x, 'Escape', pause=0)
        time.sleep(0.3)
        w.press(x, 'Return', pause=0)
        time.sleep(1)
        for key in 'jjjkk':
            w.press(x, key, pause=0)
            time.sleep(0.5)
        w.press(x, 'Escape', pause=0)
        time.sleep(0.5)
        errors = driver.run('return window.__vlErrors')[len(errors):]
        print(f'{name}: page errors reading five threads: {len(errors)} {errors[:3]}', flush=True)
    finally:
        driver.stop()
        w.end(pid)


SECTIONS = ('start', 'rest', 'j', 'k', 'enter', 'ctrl+k', 'palette', 'search', 'c', 'composer', 'e')


def shmem_huge_pages():
    """The kernel's huge-page policy for shared memory (the bracketed one of the list), or 'unknown'."""
    try:
        text = open('/sys/kernel/mm/transparent_hugepage/shmem_enabled').read()
    except OSError:
        return 'unknown'
    return text[text.find('[') + 1:text.find(']')] if '[' in text else text.strip()


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True, help='the product binary (vorlane_desktop)')
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    p.add_argument('--presses', type=int, default=50)
    p.add_argument('--starts', type=int, default=5)
    p.add_argument('--rest', action='store_true', help='only the figures at rest')
    p.add_argument('--vs', help='a second binary, measured alternately with --rest')
    p.add_argument('--rounds', type=int, default=2, help='starts of each binary with --rest')
    p.add_argument('--seconds', type=int, default=10, help='length of each figure at rest')
    p.add_argument('--only', default=','.join(SECTIONS),
                   help=f'comma-separated, of {",".join(SECTIONS)} (the unbound-key baseline always runs)')
    args = p.parse_args()
    only = set(args.only.lower().split(','))
    if only - set(SECTIONS):
        p.error(f'unknown: {",".join(sorted(only - set(SECTIONS)))}')
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    binary = os.path.abspath(args.binary)
    n = args.presses
    x = w.X11()
    tmp = tempfile.mkdtemp(prefix='vl-latency-')
    print(f'load average: {open("/proc/loadavg").read().split()[:3]}; shared-memory huge pages: {shmem_huge_pages()}',
          flush=True)
    if args.rest:
        binaries = [('A', binary)] + ([('B', os.path.abspath(args.vs))] if args.vs else [])
        for r in range(args.rounds):
            for label, b in binaries:
                rest_plain(b, x, tmp, f'{label}{r}-plain', args.seconds)
                rest(b, args.driver, x, tmp, f'{label}{r}', args.seconds)
        print(f'load average: {open("/proc/loadavg").read().split()[:3]}', flush=True)
        return 0

    if 'start' in only:
        home = os.path.join(tmp, 'start')
        # The cold start runs on until the demo's first sync is over, as a user's first session does; the
        # warm starts then find the profile as every later start finds it, not each resuming that sync.
        cold = time_to_ready(binary, home, x, settle=True)
        warm = [time_to_ready(binary, home, x) for _ in range(args.starts)]
        print(f'exec to painted list: cold {cold * 1000:.0f} ms, warm median {statistics.median(warm) * 1000:.0f} ms '
              f'({" ".join(f"{t * 1000:.0f}" for t in warm)})', flush=True)

    ns = argparse.Namespace(real=binary, driver=args.driver)
    driver, pid, _ = w.demo_window(ns, x, tmp, 'latency')
    try:
        s = Session(driver, x)
        driver.run(RECORDER)
        pids = app_pids(pid)
        if 'rest' in only:
            print(memory_line(pids), flush=True)
            before = switches(pids)
            time.sleep(10)
            print(f'wake-ups at rest: {(switches(pids) - before) / 10:.1f} a second', flush=True)

        s.baseline = s.measure('unbound key (baseline)', n, lambda i: s.press('F7'), 'F7')
        if 'j' in only:
            s.measure('j', n, lambda i: s.press('j'), 'j')
        if 'k' in only:
            s.measure('k', n, lambda i: s.press('k'), 'k')
        if 'enter' in only:
            # Enter opens the focused thread and Esc goes back to the list: both are timed in one round.
            s.taken()
            for i in range(n):
                s.press('Return')
                s.press('Escape')
            time.sleep(0.5)
            keys = s.taken()
            for name, key in (('Enter', 'Enter'), ('Esc (reading to list)', 'Escape')):
                s.report(name, [t for k, t in keys if k == key])
        if 'ctrl+k' in only:
            s.measure('Ctrl+K', n, lambda i: (s.press('Control_L', 'k'), s.press('Escape')), 'k')

        if 'palette' in only:
            s.press('Control_L', 'k')
            letters = 'archive'
            s.taken()
            typed = 0
            while typed < n:
                for c in letters:
                    s.press(c)
                for _ in letters:
                    s.press('BackSpace')
                typed += len(letters)
            time.sleep(0.5)
            s.report('palette keystroke', [t for k, t in s.taken() if k in letters])
            ticks = cpu_ticks(pids)
            time.sleep(10)
            print(f'CPU with the palette open and idle: {(cpu_ticks(pids) - ticks) / os.sysconf("SC_CLK_TCK") / 10 * 100:.1f} % of a core',
                  flush=True)
            s.press('Escape')

        if 'search' in only:
            s.press('slash')
            s.taken()
            for i in range(n):
                s.press('t')
                s.press('BackSpace')
            time.sleep(0.5)
            s.report('search keystroke', [t for k, t in s.taken() if k == 't'])
            s.press('Escape')
            s.press('Escape')

        if 'c' in only:
            s.measure('C', n, lambda i: (s.press('c'), s.press('Escape')), 'c')
        if 'composer' in only:
            s.press('c')
            time.sleep(1)
            driver.run('''const a = document.querySelector('textarea'); a.focus();
              a.value = 'word '.repeat(20000); a.dispatchEvent(new InputEvent('input', {bubbles: true, data: 'x'}));
              a.setSelectionRange(a.value.length, a.value.length);''')
            s.measure('key in a 100 KB composer', n, lambda i: s.press('x'), 'x')
            s.press('Escape')

        if 'e' in only:
            # E archives the focused thread and Z brings it back; the bridge's messages after each E are
            # counted until Z (the wait lets the core's events and the page's refresh arrive).
            calls_per_e = []
            s.taken()
            for i in range(n):
                driver.run('if (window.__vlCalls) window.__vlCalls.length = 0;')
                s.press('e')
                time.sleep(0.6)
                calls = driver.run('return window.__vlCalls')
                if calls is not None:
                    calls_per_e.append(calls)
                s.press('z')
            time.sleep(0.5)
            keys = s.taken()
            for name, key in (('E', 'e'), ('Z', 'z')):
                s.report(name, [t for k, t in keys if k == key])
            if calls_per_e:
                counts = sorted(len(c) for c in calls_per_e)
                print(f'IPC calls per E: median {statistics.median(counts)}, max {counts[-1]}; '
                      f'one of them: {calls_per_e[len(calls_per_e) // 2]}', flush=True)
            else:
                print('IPC calls per E: the bridge could not be watched', flush=True)
    finally:
        driver.stop()
        w.end(pid)
    return 0


if __name__ == '__main__':
    sys.exit(main())
