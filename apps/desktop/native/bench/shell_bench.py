#!/usr/bin/env python3
"""Times the desktop shell end to end on the demo profile:

- exec to app_ready: from starting the process until its main window is mapped (the page's app_ready
  reveals it), cold (a fresh data folder) and warm (the same folder again, median of 5);
- the IPC round trip of get_setting, timed in the page with performance.now(): one at a time, and
  100 calls in flight at once;
- list_threads of 500 rows (the sent view of the sample mail) end to end as the page sees it (call,
  core, JSON, parse).

Needs a display and a session bus:
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 apps/desktop/native/bench/shell_bench.py \\
      --binary build-x/apps/desktop/native/vorlane_desktop
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import window_harness as w  # noqa: E402  (X11 and the WebDriver client)


def environment(home):
    env = dict(os.environ)
    env.pop('VORLANE_DEMO', None)
    env.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CACHE_HOME': os.path.join(home, 'cache'),
                'XDG_CONFIG_HOME': os.path.join(home, 'config'), 'NO_AT_BRIDGE': '1'})
    return env


def cpu_seconds(pid):
    """CPU time used so far by `pid` (all its threads); 0 once it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    except OSError:
        return 0.0


def time_to_ready(binary, home, x, settle=False):
    """Seconds from exec until the main window is mapped; the process is then ended. With `settle` it runs on
    until its core rests (the demo's first sync, classification and embedding done: under 2 % of a core over
    2 s, at most 4 minutes), so that later starts find the profile as a finished session leaves it and not
    in the middle of its first sync."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary], env=environment(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while 'main' not in x.shown(proc.pid):
            if proc.poll() is not None:
                raise RuntimeError(f'the app ended with status {proc.returncode}')
            if time.perf_counter() - t0 > 30:
                raise RuntimeError('no main window within 30 s')
            time.sleep(0.005)
        ready = time.perf_counter() - t0
        deadline = time.perf_counter() + 240
        while settle and time.perf_counter() < deadline:
            before = cpu_seconds(proc.pid)
            time.sleep(2)
            if cpu_seconds(proc.pid) - before < 0.04:
                break
        return ready
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def summary(values_ms):
    v = sorted(values_ms)
    p95 = v[max(0, -(-len(v) * 95 // 100) - 1)]
    return f'median {statistics.median(v):.3f} ms, p95 {p95:.3f} ms, min {v[0]:.3f} ms (n={len(v)})'


SEQUENTIAL = '''
const done = arguments[arguments.length - 1]; const s = window.__VL_SHELL__; const out = [];
(async () => {
  for (let i = 0; i < 20; i++) await s.call("get_setting", {key: "density"});
  // The page's clock ticks in whole milliseconds: time batches of 50 calls, one after another.
  for (let b = 0; b < arguments[0]; b++) {
    const t = performance.now();
    for (let i = 0; i < 50; i++) await s.call("get_setting", {key: "density"});
    out.push((performance.now() - t) / 50);
  }
  done(out);
})();
'''

IN_FLIGHT = '''
const done = arguments[arguments.length - 1]; const s = window.__VL_SHELL__; const out = [];
(async () => {
  for (let r = 0; r < arguments[0]; r++) {
    const t = performance.now();
    await Promise.all(Array.from({length: 100}, () => s.call("get_setting", {key: "density"})));
    out.push(performance.now() - t);
  }
  done(out);
})();
'''

LIST_500 = '''
const done = arguments[arguments.length - 1]; const s = window.__VL_SHELL__; const out = []; let rows = 0;
const args = {view: {kind: "sent"}, cursor: null, limit: 500, accountId: null};
(async () => {
  for (let i = 0; i < 3; i++) await s.call("list_threads", args);
  for (let r = 0; r < arguments[0]; r++) {
    const t = performance.now(); const page = await s.call("list_threads", args); out.push(performance.now() - t);
    rows = page.items.length;
  }
  done([out, rows]);
})();
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True)
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    p.add_argument('--warm-runs', type=int, default=5)
    args = p.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = w.X11()
    tmp = tempfile.mkdtemp(prefix='vl-bench-')
    try:
        home = os.path.join(tmp, 'start')
        cold = time_to_ready(binary, home, x)
        warm = [time_to_ready(binary, home, x) for _ in range(args.warm_runs)]
        print(f'exec to app_ready, cold (fresh data folder): {cold * 1000:.0f} ms')
        print(f'exec to app_ready, warm: median {statistics.median(warm) * 1000:.0f} ms '
              f'({", ".join(f"{t * 1000:.0f}" for t in warm)} ms)')

        home = os.path.join(tmp, 'ipc')
        os.makedirs(home)
        driver = w.Driver(args.driver, environment(home))
        try:
            driver.start(binary)
            # Measure on a quiet core: wait until the first sync of the sample mail is done.
            deadline = time.time() + 120
            while time.time() < deadline:
                status = driver.call('sync_status')
                if status[0] == 'ok' and status[1]['accounts'] and \
                        all(a['state'] == 'idle' for a in status[1]['accounts']):
                    break
                time.sleep(0.5)
            time.sleep(2)  # the page's own refreshes after the last sync events
            seq = driver.run_async(SEQUENTIAL, 20)
            print(f'get_setting round trip, sequential (mean of each batch of 50): {summary(seq)}')
            flight = driver.run_async(IN_FLIGHT, 30)
            print(f'get_setting, 100 in flight: whole batch {summary(flight)}; '
                  f'{statistics.median(flight) / 100 * 1000:.1f} us a call')
            lists, rows = driver.run_async(LIST_500, 50)
            print(f'list_threads of {rows} rows, end to end in the page: {summary(lists)}')
        finally:
            driver.stop()
            pid = w.app_pid(binary, home)
            if pid:
                os.kill(pid, signal.SIGTERM)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
