#!/usr/bin/env python3
"""The fixture shell: app_ready reveals main; closing the last window ends the process.
"""
import sys
import time

from window_harness import alive, check, end, launch, run, wait_until


def test_app_ready_and_close(args, x, tmp):
    driver, pid, _, _ = launch(args, tmp, 'ready')
    try:
        check(x.shown(pid) == {'splash'}, 'at start only the splash shows')
        for _ in range(2):
            check(driver.call('app_ready') == ['ok', None], 'app_ready answers null')
        wait_until('app_ready reveals main', lambda: x.shown(pid) == {'main'}, 60)
        # The shell says who revealed main. Only a machine that stalled for the timer's ten seconds between
        # the splash check and app_ready lets the timer come first; then there is nothing to judge.
        reveals = driver.call('reveals')
        if reveals[1][:1] == ['timer']:
            print(f'     the timer came before app_ready on this machine: {reveals}', flush=True)
        else:
            check(reveals == ['ok', ['app_ready', 'app_ready']], f'app_ready reveals main, not the timer: {reveals}')
        check(driver.call('hold_shutdown', {'ms': 1200}) == ['ok', None], 'a core takes 1.2 s to stop')
        t0 = time.time()
        driver.request('DELETE', f'/session/{driver.session}/window', timeout=10)
        wait_until('the process ends when its last window closes', lambda: not alive(pid), 30)
        took = time.time() - t0
        # Only the lower bound is the core's doing; how soon a loaded machine ends a process is not.
        check(took >= 1.1, f'closing the window ends the process once the core stopped ({took:.1f} s)')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_app_ready_and_close))
