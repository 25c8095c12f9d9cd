#!/usr/bin/env python3
"""Where the start goes: exec to the mapped main window on the demo profile (warm, median of the runs), in
steps read from outside the app and from the main page's own timing entries:

  web process     the views' web process exists (its start time in /proc)
  page requested  the main page's navigation starts (its timeOrigin)
  page served     the page's HTML has arrived
  script run      DOMContentLoaded: the script bundle has arrived and run (a module script runs before it;
                  WebKit keeps no timing entries for the app scheme's resources, so fetch and run are one step)
  main mapped     app_ready has shown the main window

The app runs under WebKitWebDriver (the page's entries are read through it), which adds a little to each
step; compare builds in one sitting. /proc gives process start times in clock ticks (10 ms).

  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 bench/desktop-latency/start_breakdown.py \\
      --binary build/apps/desktop/native/vorlane_desktop [--vs OTHER_BINARY] --runs 5
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'tests'))
import window_harness as w  # noqa: E402

TICK = os.sysconf('SC_CLK_TCK')
STEPS = ('web process', 'page requested', 'page served', 'script run', 'main mapped')

ENTRIES = '''
const nav = performance.getEntriesByType('navigation')[0];
return [performance.timeOrigin, nav.responseEnd, nav.domContentLoadedEventStart];
'''


def boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def started(pid):
    """Seconds since boot at which `pid` started."""
    with open(f'/proc/{pid}/stat') as f:
        return int(f.read().rsplit(')', 1)[1].split()[19]) / TICK


def one(args, x, home, env):
    """The steps of one start, in ms after exec."""
    seen = {}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            pid = seen.get('pid') or w.app_pid(args.binary, home)
            if pid:
                seen['pid'] = pid
                if 'main' in x.shown(pid):
                    seen['mapped'] = boot_seconds()
                    return
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    driver = w.Driver(args.driver, env)
    try:
        driver.start(os.path.abspath(args.binary))
        watcher.join(60)
        origin, served, dcl = driver.run(ENTRIES)
        # The web process lives on after the reveal: its start time is read once, not polled.
        web = w.web_processes(seen['pid']) if seen.get('pid') else []
        if web:
            seen['web'] = started(web[0])
    finally:
        stop.set()
        driver.stop()
        if seen.get('pid'):
            w.end(seen['pid'])
    if 'mapped' not in seen:
        raise RuntimeError('the main window did not show')
    exec_at = started(seen['pid'])
    # The page's clock is the wall clock; /proc's is the boot clock.
    origin_boot = origin / 1000 - (time.time() - boot_seconds())
    page = lambda ms: (origin_boot + ms / 1000 - exec_at) * 1000  # noqa: E731
    return {'web process': (seen.get('web', float('nan')) - exec_at) * 1000, 'page requested': page(0),
            'page served': page(served), 'script run': page(dcl),
            'main mapped': (seen['mapped'] - exec_at) * 1000}


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True)
    p.add_argument('--vs', help='a second build, measured in turn with the first')
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    p.add_argument('--runs', type=int, default=5)
    args = p.parse_args()
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = w.X11()
    builds = [args.binary] + ([args.vs] if args.vs else [])
    results = {b: [] for b in builds}
    with tempfile.TemporaryDirectory(prefix='vl-start-steps-') as tmp:
        homes = {b: w.prepare(tmp, f'b{i}') for i, b in enumerate(builds)}
        for b in builds:
            one(argparse.Namespace(binary=b, driver=args.driver), x, *homes[b])  # cold
        for _ in range(args.runs):
            for b in builds:
                results[b].append(one(argparse.Namespace(binary=b, driver=args.driver), x, *homes[b]))
    for b in builds:
        print(b)
        prev = 0.0
        for step in STEPS:
            at = statistics.median(r[step] for r in results[b])
            print(f'  {step:<15} {at:6.0f} ms  (+{at - prev:4.0f})')
            prev = at
    print(f'load average {" ".join(f"{v:.1f}" for v in os.getloadavg())}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
