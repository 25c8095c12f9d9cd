#!/usr/bin/env python3
"""Times the palette and the settings sheet in the product binary on the demo profile, as the page records
them in `window.__vlLatency` (key press to the second painted frame): Ctrl+K then Escape, and Ctrl+,
then Escape, 30 times each; and the palette backdrop's frames (`window.__vlBackdrop`).

Needs a display and a session bus:
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 apps/desktop/native/bench/sheets_bench.py \\
      --binary build/apps/desktop/native/vorlane_desktop_fixture --real build/apps/desktop/native/vorlane_desktop
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import window_harness as w  # noqa: E402  (X11 and the WebDriver client)

ROUNDS = 30


def pct(sorted_ms, p):
    return sorted_ms[max(0, -(-len(sorted_ms) * p // 100) - 1)]


def bench(args, x, tmp):
    product = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, _ = w.launch(product, tmp, 'sheets', {'VORLANE_DEMO': '1'})
    try:
        w.wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        w.wait_for_rows(driver)
        time.sleep(1.5)

        def chord(key):
            driver.request('POST', f'/session/{driver.session}/actions', {'actions': [{
                'type': 'key', 'id': 'keyboard', 'actions': [
                    {'type': 'keyDown', 'value': '\ue009'}, {'type': 'keyDown', 'value': key},
                    {'type': 'keyUp', 'value': key}, {'type': 'keyUp', 'value': '\ue009'}]}]})

        def escape():
            driver.request('POST', f'/session/{driver.session}/actions', {'actions': [{
                'type': 'key', 'id': 'keyboard', 'actions': [{'type': 'keyDown', 'value': '\ue00c'}, {'type': 'keyUp', 'value': '\ue00c'}]}]})

        for key, name in (('k', 'palette'), (',', 'settings')):
            for _ in range(ROUNDS):
                chord(key)
                time.sleep(0.6)
                escape()
                time.sleep(0.3)
            time.sleep(0.5)
            ms = sorted(s['ms'] for s in driver.run('return window.__vlLatency') if s['interaction'] == name)
            print(f'{name}: n={len(ms)} key to second frame median {pct(ms, 50):.1f} ms, p95 {pct(ms, 95):.1f} ms, '
                  f'max {ms[-1]:.1f} ms (two frames: 33.3 ms)', flush=True)
        print(f'backdrop: {driver.run("return JSON.stringify(window.__vlBackdrop)")}', flush=True)
    finally:
        driver.stop()
        w.end(pid)


if __name__ == '__main__':
    sys.exit(w.run(bench))
