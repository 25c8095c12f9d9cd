#!/usr/bin/env python3
"""Key latency in the product binary on the demo profile: j and k from the key press to the second painted
frame, as the page records it in `window.__vlLatency`. Prints the median and p95 of each. The figures depend
on the machine: the test checks that every press is measured and the values are sane, not a time bound.
"""
import argparse
import sys
import time

from window_harness import check, end, launch, run, wait_for_rows, wait_until

PRESSES = 60  # per key
PAUSE_S = 0.05  # a fast typist's pace between presses


def pct(sorted_ms, p):
    """Nearest-rank percentile, as the core's latency report computes it."""
    return sorted_ms[max(0, -(-len(sorted_ms) * p // 100) - 1)]


def test_key_latency(args, x, tmp):
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, _ = launch(args, tmp, 'latency', {'VORLANE_DEMO': '1'})
    try:
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        check(len(wait_for_rows(driver)) > 0, 'the demo threads show')
        time.sleep(0.5)
        before = len(driver.run('return window.__vlLatency'))

        def press(key):
            driver.request('POST', f'/session/{driver.session}/actions', {'actions': [{
                'type': 'key', 'id': 'keyboard',
                'actions': [{'type': 'keyDown', 'value': key}, {'type': 'keyUp', 'value': key}]}]})

        # j j k k ...: the selection walks down and back, over rows already rendered and scrolled to.
        for i in range(2 * PRESSES):
            press('j' if i % 4 < 2 else 'k')
            time.sleep(PAUSE_S)
        samples = []
        deadline = time.time() + 60
        while time.time() < deadline:
            samples = driver.run('return window.__vlLatency')[before:]
            if len(samples) >= 2 * PRESSES:
                break
            time.sleep(0.2)
        by = {}
        for s in samples:
            by.setdefault(s['interaction'], []).append(s['ms'])
        check(sorted(by) == ['next', 'prev'] and all(len(v) == PRESSES for v in by.values()),
              f'each press of j and k is measured once: {({k: len(v) for k, v in by.items()})}')
        for interaction, ms in sorted(by.items()):
            ms.sort()
            print(f'{interaction}: n={len(ms)} median {pct(ms, 50):.1f} ms, p95 {pct(ms, 95):.1f} ms, '
                  f'max {ms[-1]:.1f} ms', flush=True)
            # A duration, not a time of day: below an hour, whatever a loaded machine made of the press.
            check(all(0 < v < 3_600_000 for v in ms), f'{interaction}: every value is a duration ({ms[0]}..{ms[-1]} ms)')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_key_latency))
