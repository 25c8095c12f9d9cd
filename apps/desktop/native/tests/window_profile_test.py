#!/usr/bin/env python3
"""The product binary and its profile folder: one instance per folder (a second start raises the first
window and ends; another folder runs beside it), a profile that cannot be opened shows an error dialog
until it is dismissed, then ends with status 101, and the display's renderer is kept for later starts.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

from window_harness import alive, check, end, launch, prepare, run, start, stderr_of, wait_until


def wait_for_dialog(x, proc, seconds=60):
    """The id of the process's error dialog once it shows (None if the process ended or it never showed)."""
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        if 'error' in x.shown(proc.pid):
            return x.ids(proc.pid)['error']
        time.sleep(0.1)
    return None


def dismiss(x, proc, dialog, what):
    """Closes the dialog as a window manager would; the process must then end with status 101."""
    time.sleep(1)
    check(proc.poll() is None, f'{what}: the process waits while the dialog shows')
    x.close(dialog)
    try:
        status = proc.wait(30)
    except Exception:  # noqa: BLE001  (a timeout: the process is ended below)
        status = None
    check(status == 101, f'{what}: closing the dialog ends the process with status 101 ({status})')


def test_one_instance_per_folder(args, x, tmp):
    real = argparse.Namespace(binary=args.real, driver=args.driver)
    first, a, _, home_a = launch(real, tmp, 'first', {'VORLANE_DEMO': '1'})
    second, b, _, home_b = launch(real, tmp, 'second', {'VORLANE_DEMO': '1'})
    try:
        wait_until('both main windows show', lambda: x.shown(a) == {'main'} and x.shown(b) == {'main'}, 60)
        check(alive(a) and alive(b), 'two data folders run side by side')
        main = {a: x.ids(a)['main'], b: x.ids(b)['main']}

        # Another start on a folder raises that folder's window over all others and ends: each way round,
        # each time from under a window of another program.
        for n, (home, pid) in enumerate(((home_b, b), (home_a, a))):
            cover = x.cover()
            wait_until('the cover is on top', lambda: x.stacking()[-1] == cover, 10)

            def on_top():
                order = x.stacking()
                return order.index(main[pid]) > max(order.index(w) for w in (cover, *main.values()) if w != main[pid])

            later_home, env = prepare(tmp, f'again{n}', {'VORLANE_DEMO': '1'})
            for key in ('XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME'):
                env[key] = os.path.join(home, key.split('_')[1].lower())
            proc = start(args.real, env, later_home)
            try:
                status = proc.wait(60)
            except Exception:  # noqa: BLE001  (a timeout)
                status = None
            finally:
                end(proc.pid)
            check(status == 0, f'a second start on a folder in use ends with status 0 ({status})')
            try:
                wait_until('the window is raised', on_top, 10)
                check(True, 'and raises the window of the instance that owns the folder')
            except AssertionError:
                check(False, 'and raises the window of the instance that owns the folder')
            x.uncover(cover)
        check(alive(a) and alive(b), 'both instances still run')

        # A start that cannot reach the owner (no session bus in common) finds the folder locked.
        later_home, env = prepare(tmp, 'nobus', {'VORLANE_DEMO': '1'})
        for key in ('XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME'):
            env[key] = os.path.join(home_a, key.split('_')[1].lower())
        env['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(tmp, 'no-bus')
        proc = start(args.real, env, later_home)
        try:
            dialog = wait_for_dialog(x, proc)
            check(dialog is not None, 'without the bus, a start on a folder in use shows the error dialog')
            text = stderr_of(later_home)
            check('is open in another Vorlane' in text, f'with the reason on standard error: {text!r}')
            if dialog is not None:
                dismiss(x, proc, dialog, 'a folder in use')
        finally:
            end(proc.pid)
        check(alive(a), 'the owner still runs')
    finally:
        first.stop()
        second.stop()
        end(a)
        end(b)


def test_unreadable_profile(args, x, tmp):
    profile = os.path.join(tmp, 'garbage.sqlite')
    with open(profile, 'wb') as f:
        f.write(b'this is not a database, only text long enough to fill a page header. ' * 100)
    home, env = prepare(tmp, 'unreadable', profile=profile)
    proc = start(args.real, env, home)
    try:
        dialog = wait_for_dialog(x, proc)
        check(dialog is not None, 'a profile that cannot be opened shows the error dialog')
        text = stderr_of(home)
        check(text.startswith('vorlane: ') and 'not a database' in text,
              f'the same text goes to standard error: {text!r}')
        check(x.shown(proc.pid) >= {'error'} and 'main' not in x.shown(proc.pid), 'no main window is built')
        if dialog is not None:
            dismiss(x, proc, dialog, 'an unreadable profile')
    finally:
        end(proc.pid)


WORDS = (b'WEBKIT_DISABLE_COMPOSITING_MODE=1', b'WEBKIT_DISABLE_DMABUF_RENDERER=1')


def test_renderer_kept_for_later_starts(args, x, tmp):
    """The first start probes the display's renderer and keeps it in the cache folder; a later start tells
    WebKit before its first context that the views will not composite when that renderer is a software
    one (the web processes inherit the words: no compositing, no DMA-BUF renderer), and shows its window all
    the same. A kept renderer stands for the probe: a third start takes the one written for its key as it is."""
    home, env = prepare(tmp, 'renderer', {'VORLANE_DEMO': '1'})
    kept = os.path.join(home, 'cache', 'app.vorlane.desktop', 'gl-renderer')
    told = []
    for n in range(3):
        if n == 2:
            with open(kept) as f:
                key = f.read().split('\n', 1)[1]
            with open(kept, 'w') as f:
                f.write('Test GPU 1.0\n' + key)
        proc = start(args.real, env, home)
        try:
            wait_until('the main window shows', lambda: 'main' in x.shown(proc.pid), 60)
            kids = subprocess.run(['pgrep', '-P', str(proc.pid)], capture_output=True, text=True).stdout.split()
            environs = []
            for kid in kids:
                with open(f'/proc/{kid}/environ', 'rb') as f:
                    environs.append(f.read().split(b'\0'))
            told.append([bool(environs) and all(word in e for e in environs) for word in WORDS])
            proc.send_signal(signal.SIGTERM)
            proc.wait(20)
        finally:
            end(proc.pid)
            if n == 0:
                with open(kept) as f:
                    renderer = f.readline().rstrip('\n')
    soft = renderer == '' or any(s in renderer.lower() for s in
                                 ('llvmpipe', 'softpipe', 'swrast', 'software rasterizer', 'lavapipe'))
    check(told[:2] == [[False, False], [soft, soft]],
          f'only a later start on a software renderer ({renderer!r}) tells WebKit at once: {told}')
    with open(kept) as f:
        now = f.readline().rstrip('\n')
    check(told[2] == [False, False] and now == 'Test GPU 1.0',
          f'a start that finds a renderer kept for its key takes it without probing again: {now!r}, {told}')


if __name__ == '__main__':
    sys.exit(run(test_one_instance_per_folder, test_unreadable_profile, test_renderer_kept_for_later_starts))
