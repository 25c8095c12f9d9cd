#!/usr/bin/env python3
"""Exec to the painted list (app_ready maps the main window), warm, of two builds in one sitting: the runs
alternate between the binaries so that a machine whose load changes weighs on both alike. Each binary
keeps its own data folder, opened once (cold) before the warm runs; prints each median and their ratio.
The cold run ends at the reveal, so each warm run resumes the demo's first sync (about two cores busy
through the start); with --settled the cold run first lets that sync finish, as a session of use would.
With --cold every run is a first start instead: a fresh home (data and cache folders) each time.

Needs a display and a session bus; print the load average beside the figures:
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 bench/desktop-latency/start_ab.py \\
      --binary build/apps/desktop/native/vorlane_desktop --vs /tmp/vorlane_desktop.before --runs 5
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'tests'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'bench'))
import window_harness as w  # noqa: E402
from shell_bench import time_to_ready  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True, help='the build measured (B)')
    p.add_argument('--vs', required=True, help='the build compared against (A)')
    p.add_argument('--runs', type=int, default=5)
    p.add_argument('--settled', action='store_true',
                   help='the cold run goes on until the demo\'s first sync is done, so the warm runs do not each '
                        'resume it')
    p.add_argument('--cold', action='store_true', help='time first starts, each in a fresh home')
    args = p.parse_args()
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = w.X11()
    tmp = tempfile.mkdtemp(prefix='vl-start-ab-')
    builds = {'A': os.path.abspath(args.vs), 'B': os.path.abspath(args.binary)}
    times = {k: [] for k in builds}
    try:
        if not args.cold:
            for k, binary in builds.items():
                time_to_ready(binary, os.path.join(tmp, k), x, args.settled)  # cold: the data folder is made
        for run in range(args.runs):
            for k, binary in builds.items():
                home = os.path.join(tmp, f'{k}{run}' if args.cold else k)
                times[k].append(time_to_ready(binary, home, x) * 1000)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for k, binary in builds.items():
        print(f'{k} {binary}: {"cold" if args.cold else "warm"} median {statistics.median(times[k]):.0f} ms '
              f'({", ".join(f"{t:.0f}" for t in times[k])})')
    print(f'B / A: {statistics.median(times["B"]) / statistics.median(times["A"]):.2f}'
          f'{" (first sync done before the warm runs)" if args.settled and not args.cold else ""}; '
          f'load average {" ".join(f"{v:.1f}" for v in os.getloadavg())}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
