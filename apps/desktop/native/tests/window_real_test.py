#!/usr/bin/env python3
"""The product binary: the built page and its bridge, the splash video; the choice of profile.
"""
import argparse
import os
import shutil
import signal
import sqlite3
import sys
import time

from window_harness import alive, check, data_dir, end, launch, rows, run, wait_until, web_processes


def sound_libraries(pid):
    """The sound servers' client libraries (and GStreamer's plugins for them) mapped in the process."""
    with open(f'/proc/{pid}/maps') as f:
        names = {os.path.basename(line.split()[-1]) for line in f if '.so' in line}
    return sorted(n for n in names if n.startswith(('libpulse', 'libjack', 'libgstpulseaudio', 'libgstjack')))


def test_real_page(args, x, tmp):
    """The product binary with the built page: the bridge is there, the page mounts and reveals main."""
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, started, _ = launch(args, tmp, 'real')
    try:
        check(driver.run('return typeof window.__VL_SHELL__') == 'object', 'the real page has the bridge')
        check(driver.call('app_ready') == ['ok', None], 'the real page can call app_ready')
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 3)
        err = driver.call('no_such_command')
        check(err[0] == 'err' and 'not found' in err[1], f'an unknown command is rejected: {err}')

        # A chunk the page loads later (the demo core, never loaded in the shell) is embedded and served, and
        # the policy lets it run as a module; a chunk name the bundle does not hold is not found.
        chunks = driver.run_async(
            'const done = arguments[0];'
            '(async () => {'
            '  const main = await (await fetch(document.querySelector("script[src]").src)).text();'
            '  const name = (main.match(/transport-[\\w-]+\\.js/) || [""])[0];'
            '  const mod = await import("/assets/" + name).then((m) => typeof m.createDemoTransport, (e) => "refused: " + e);'
            '  const missing = await import("/assets/transport-nope.js").then(() => "loaded", () => "refused");'
            '  done([name !== "", mod, missing]);'
            '})();')
        check(chunks == [True, 'function', 'refused'], f'the later chunk is served and runs, a made-up one is not: {chunks}')

        # The splash page's start-up video (H.264, embedded, at the app's URL scheme) plays in the app's views.
        driver.run('location.href = "/splash.html"')
        state = None
        deadline = time.time() + 60
        while time.time() < deadline:
            state = driver.run('const v = document.querySelector("video"); return v && {'
                               'h264: v.canPlayType(\'video/mp4; codecs="avc1.640028"\'), error: v.error && v.error.code,'
                               'played: v.played.length ? v.played.end(0) : 0, paused: v.paused, ended: v.ended}')
            if state and (state['error'] or state['played'] > 0.5):
                break
            time.sleep(0.2)
        check(state is not None and state['h264'] == 'probably', f'the web view decodes H.264: {state}')
        check(state is not None and not state['error'] and state['played'] > 0.5 and
              (not state['paused'] or state['ended']), f'the splash video plays: {state}')
        # The app plays no sound: the video's player gets a silent output, not a system one whose libraries
        # would load on the page's thread while its script is to run.
        sound = {p: sound_libraries(p) for p in web_processes(pid)}
        check(sound and not any(sound.values()), f'no sound server\'s library in the web process: {sound}')
        os.kill(pid, signal.SIGTERM)
        wait_until('the process ends on SIGTERM', lambda: not alive(pid), 5)
    finally:
        driver.stop()
        end(pid)


def test_profile_choice(args, x, tmp):
    """Without VORLANE_DEMO a fresh folder gets an empty real profile and the demo; with an account in
    vorlane.sqlite only the exact value "1" still chooses the demo."""
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, home = launch(args, tmp, 'fresh')
    try:
        accounts = driver.call('list_accounts')
        check(accounts[0] == 'ok' and [a['provider'] for a in accounts[1]] == ['mock'],
              f'a fresh folder opens the demo: {accounts}')
    finally:
        driver.stop()
        end(pid)
    real = os.path.join(data_dir(home), 'vorlane.sqlite')
    check(rows(real, 'PRAGMA user_version') == [(10,)], 'vorlane.sqlite is created at version 10')
    check(rows(real, 'SELECT count(*) FROM accounts') == [(0,)], 'with no account')
    profile = os.path.join(tmp, 'with-account.sqlite')
    shutil.copy(real, profile)
    con = sqlite3.connect(profile)
    con.execute("INSERT INTO accounts (provider, email, display_name, created_at) "
                "VALUES ('gmail', 'someone@example.com', 'Someone', 0)")
    con.commit()
    con.close()

    for i, value in enumerate(('true', '01', ' 1', '')):
        driver, pid, _, home = launch(args, tmp, f'value{i}', {'VORLANE_DEMO': value}, profile)
        try:
            accounts = driver.call('list_accounts')
            got = [a['email'] for a in accounts[1]] if accounts[0] == 'ok' else accounts
            check(got == ['someone@example.com'], f'VORLANE_DEMO={value!r} opens the real profile: {got}')
            check(not os.path.exists(os.path.join(data_dir(home), 'demo.sqlite')), 'and leaves the demo alone')
        finally:
            driver.stop()
            end(pid)


if __name__ == '__main__':
    sys.exit(run(test_real_page, test_profile_choice))
