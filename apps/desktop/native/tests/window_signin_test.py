#!/usr/bin/env python3
"""Browser sign-in end to end: the product binary against the fake Google (fake_google_server) with a real
Secret Service. Run inside a session bus of its own whose keyring is unlocked (the CTest wrapper starts it).

A fresh profile opens the demo; begin_sign_in and the opener hand the consent URL to the test's browser
stub; following it signs the account in, the page reloads on the real profile and shows the account's
mail. E on its three threads archives them at Google; a restart keeps the account signed in, syncing by
history, and the threads archived; removing the account deletes its token.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

from window_harness import (ON_LIST, ROWS, WATCH, check, data_dir, end, home_env, inbox_messages, launch, launch_in,
                            pointer_on_main, press, rows, run, select_top_three, settles, wait_until)

KEY = 'google-refresh-token:reader@example.com'
MESSAGES = ('m1', 'm2', 'm3')  # the fake account's mail, one thread each
SYSTEM_PYTHON = '/usr/bin/python3'  # the interpreter with libsecret's bindings


def keyring_secret(key):
    """The secret stored under `key` by the app (service app.vorlane.tokens), or None."""
    script = ('import gi, json, sys\n'
              'gi.require_version("Secret", "1")\n'
              'from gi.repository import Secret\n'
              'schema = Secret.Schema.new("app.vorlane.Token", Secret.SchemaFlags.DONT_MATCH_NAME,\n'
              '    {"service": Secret.SchemaAttributeType.STRING, "account": Secret.SchemaAttributeType.STRING})\n'
              'print(json.dumps(Secret.password_lookup_sync(\n'
              '    schema, {"service": "app.vorlane.tokens", "account": sys.argv[1]}, None)))\n')
    out = subprocess.run([SYSTEM_PYTHON, '-c', script, key], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError(f'keyring lookup failed: {out.stderr}')
    return json.loads(out.stdout)


class FakeGoogle:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ['origin']:
            raise RuntimeError(f'fake Google did not start: {line}')
        self.origin = line[1]

    def ask(self, command):
        self.proc.stdin.write(command + '\n')
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def opened(home):
    try:
        with open(os.path.join(home, 'opened')) as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


def page_subjects(driver):
    return driver.run('return [...document.querySelectorAll(".row .subj")].map((e) => e.textContent)')


def follow(url):
    """The browser: consent at the fake Google, then its redirect to the app's listener. Answers the
    listener's status and page text."""
    try:
        with urllib.request.urlopen(url, timeout=120) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def open_settings_and_click(driver, label):
    """Opens the settings sheet by its key and clicks the button whose accessible name is `label`."""
    press = ('if (!document.querySelector(".sheet")) window.dispatchEvent(new KeyboardEvent("keydown",'
             ' {key: ",", code: "Comma", ctrlKey: true, bubbles: true}))')
    find = ('return [...document.querySelectorAll(".sheet button")]'
            '.find((b) => (b.getAttribute("aria-label") || b.textContent) === arguments[0]) !== undefined')
    # The page takes keys once its mail is shown; until then the key is pressed again.
    wait_until(f'the settings sheet shows "{label}"', lambda: driver.run(press) or driver.run(find, label), 60)
    driver.run('[...document.querySelectorAll(".sheet button")]'
               '.find((b) => (b.getAttribute("aria-label") || b.textContent) === arguments[0]).click()', label)


def sign_in(driver, home, google):
    """Signs in from the settings sheet through the browser stub, and waits for the account's mail."""
    open_settings_and_click(driver, 'Add Gmail account')
    wait_until('the browser stub gets the URL', lambda: opened(home), 30)
    driver.run('window.__vlBeforeReload = 1')
    status, text = follow(opened(home)[0])
    check(status == 200, f'the sign-in succeeds: {status} {text[:200]}')
    wait_until('the page reloads', lambda: driver.run('return window.__vlBeforeReload === undefined'), 60)
    wait_until('the account mail shows', lambda: 'Welcome aboard' in page_subjects(driver), 120)


def archive_all(driver, x, pid, google):
    """x j x j x and E on the account's three threads: the rows go at once, and Google's copies lose INBOX."""
    pointer_on_main(x, pid)
    wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)
    chosen = driver.run(ROWS)
    check(len(chosen) == 3 and select_top_three(driver, x, chosen), f'x j x j x selects the three rows: {chosen}')
    driver.run(WATCH, chosen)
    pressed = time.time()
    press(x, 'e')
    wait_until('the page sees E', lambda: driver.run('return window.__vlSeen'), 10)
    seen = driver.run('return window.__vlSeen')
    check(seen[0][1] == [], f'E takes the three rows out of the list at once: {seen}')
    labels = lambda: {m: json.loads(google.ask(f'labels {m}')) for m in MESSAGES}
    archived = lambda: all(ls is not None and 'INBOX' not in ls for ls in labels().values())
    # One batchModify per thread, each paced by the account's request allowance beside the first sync's
    # fetches: about a second apiece on an idle machine (printed, not judged).
    settles('Google archives them', archived, 120)
    took = (time.time() - pressed) * 1000
    print(f'     E to INBOX removed at Google: {took:.0f} ms', flush=True)
    check(archived(), f'after E Google\'s copies lost INBOX: {labels()}')


def test_sign_in(args, x, tmp):
    google = FakeGoogle(args.fake_google)
    env = {'VORLANE_GOOGLE_BASE': google.origin, 'VORLANE_GOOGLE_CLIENT_ID': 'fake-client',
           'VORLANE_GOOGLE_CLIENT_SECRET': 'fake-secret'}
    product = argparse.Namespace(binary=args.real, driver=args.driver)
    home = None
    try:
        check(keyring_secret(KEY) is None, 'the keyring holds no token to begin with')
        driver, pid, _, home = launch(product, tmp, 'signin', env)
        try:
            accounts = driver.call('list_accounts')
            check(accounts[0] == 'ok' and [a['provider'] for a in accounts[1]] == ['mock'],
                  f'a fresh profile opens the demo: {accounts}')
            # The settings sheet's "Add Gmail account", as a user reaches it: Ctrl+, then the button.
            open_settings_and_click(driver, 'Add Gmail account')
            wait_until('the browser stub gets the URL', lambda: opened(home), 30)
            url = opened(home)[0]
            check(url.startswith(google.origin + '/o/oauth2/v2/auth?client_id=fake-client&'),
                  f'the system browser gets the consent URL: {url}')
            accounts = driver.call('list_accounts')
            check(accounts[0] == 'ok' and [a['provider'] for a in accounts[1]] == ['mock'],
                  f'the demo stays active until the sign-in completes: {accounts}')
            driver.run('window.__vlBeforeReload = 1')
            status, text = follow(url)
            check(status == 200 and 'Signed in to Vorlane. You can close this tab.' in text,
                  f'the tab says the sign-in succeeded: {status} {text[:200]}')
            wait_until('the page reloads', lambda: driver.run('return window.__vlBeforeReload === undefined'), 60)
            wait_until('the account mail shows', lambda: 'Welcome aboard' in page_subjects(driver), 120)
            subjects = page_subjects(driver)
            check({'Welcome aboard', 'Lunch on Friday', 'Quarterly figures'} <= set(subjects),
                  f'the inbox shows the account\'s mail: {subjects}')
            accounts = driver.call('list_accounts')
            check(accounts[0] == 'ok' and [(a['provider'], a['email']) for a in accounts[1]] ==
                  [('gmail', 'reader@example.com')], f'the real profile is the active one: {accounts}')
            # The rail's ring follows the first sync; once it is done, the ring and the progress sheet
            # say so, and the sheet charts the account's request allowance.
            ring = 'const r = document.querySelector(".rail .ring"); return r ? r.getAttribute("aria-label") : null'
            wait_until('the ring says the mail is up to date',
                       lambda: driver.run(ring) == 'Mail is up to date. Open sync progress.', 120)
            driver.run('document.querySelector(".rail .ring").click()')
            line = ('const s = [...document.querySelectorAll(".sheet .prog")]'
                    '.find((e) => e.querySelector("h3").textContent === "reader@example.com");'
                    'return s ? s.querySelector(".line .v").textContent : null')
            wait_until('the progress sheet shows the account up to date', lambda: driver.run(line) == 'Up to date.', 30)
            chart = 'const c = document.querySelector(".sheet .prog .allow"); return c ? c.getAttribute("aria-label") : ""'
            wait_until('the sheet charts the request allowance',
                       lambda: driver.run(chart).startswith('Rate allowance: '), 30)
            driver.run('document.querySelector(".sheet").dispatchEvent('
                       'new KeyboardEvent("keydown", {key: "Escape", bubbles: true}))')
            wait_until('the sheet closes', lambda: driver.run('return document.querySelector(".sheet") === null'), 30)
            granted = json.loads(google.ask('granted'))
            check(len(granted) == 1 and keyring_secret(KEY) == granted[0], 'the refresh token is in the keyring')
            archive_all(driver, x, pid, google)
        finally:
            driver.stop()
            end(pid)

        db = os.path.join(data_dir(home), 'vorlane.sqlite')
        stored = b''
        for suffix in ('', '-wal'):
            if os.path.exists(db + suffix):
                with open(db + suffix, 'rb') as f:
                    stored += f.read()
        check(granted and granted[0].encode() not in stored, 'the token is nowhere in the database')
        check(rows(db, 'SELECT provider, email FROM accounts') == [('gmail', 'reader@example.com')],
              'vorlane.sqlite holds the account')

        # A restart opens the real profile, signed in: new mail arrives through the history.
        google.ask('add m4 Minutes of the meeting')
        before = len(json.loads(google.ask('requests')))
        driver, pid, _ = launch_in(product, home, home_env(home, env))
        try:
            wait_until('the new message shows', lambda: 'Minutes of the meeting' in page_subjects(driver), 120)
            later = json.loads(google.ask('requests'))[before:]
            check(any(r.startswith('GET history?') for r in later), f'the restart syncs by history: {later[:10]}')
            threads = [t for (t,) in rows(db, 'SELECT DISTINCT thread_id FROM messages WHERE provider_message_id IN '
                                              f'({",".join("?" * len(MESSAGES))})', *MESSAGES)]
            shown = page_subjects(driver)
            check(len(threads) == len(MESSAGES) and not inbox_messages(db, threads) and
                  not {'Welcome aboard', 'Lunch on Friday', 'Quarterly figures'} & set(shown),
                  f'the archived threads stay archived, in the store and in the list: {threads}, {shown}')
            # A backfill cut short by the shutdown lists its older window again; the first 30 days never.
            check(not any(r.startswith('GET messages?') and 'newer_than%3A30d' in r for r in later),
                  'with no new listing of the first window')
            # Remove it as a user does: the settings sheet's Remove, then the picker's confirmation.
            driver.run('window.__vlBeforeReload = 1')
            open_settings_and_click(driver, 'Remove reader@example.com')
            # Only the open picker's rows: the palette's host stays in the page, its content hidden, while closed.
            confirm = ('const r = [...document.querySelectorAll(".field-host:not(.off) .res")]'
                       '.find((e) => e.textContent.includes("Remove reader@example.com"));'
                       'if (r) r.click(); return r !== undefined')
            wait_until('the removal is confirmed', lambda: driver.run(confirm), 30)
            # The removal awaits the account's running sync pass first: room for a busy machine.
            try:
                wait_until('the page reloads', lambda: driver.run('return window.__vlBeforeReload === undefined'), 180)
            except AssertionError:
                toast = driver.run('const t = document.querySelector(".toast"); return t && t.innerText')
                accounts = driver.call('list_accounts')
                raise AssertionError(f'the page did not reload after the removal; the toast: {toast!r}, '
                                     f'the accounts: {accounts}') from None
            check(keyring_secret(KEY) is None, 'removing the account deletes its token from the keyring')
            # With no account left the page offers the sign-in again.
            wait_until('the first-run screen shows', lambda: driver.run(
                'return [...document.querySelectorAll(".first button")].some((b) => b.textContent === "Add Gmail account")'), 60)
        finally:
            driver.stop()
            end(pid)
        check(rows(db, 'SELECT count(*) FROM accounts') == [(0,)], 'and its row')
        check(rows(db, 'SELECT count(*) FROM messages') == [(0,)], 'and its mail')
    finally:
        google.stop()


def run_with_fake_google(test):
    """Runs `test(args, x, tmp)` on a display of its own (keys are the X server's own input) with
    `args.fake_google`, the fake Google's binary given as --fake-google."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument('--fake-google', required=True)
    known, rest = p.parse_known_args()
    sys.argv = [sys.argv[0]] + rest

    def with_fake(args, x, tmp):
        args.fake_google = known.fake_google
        test(args, x, tmp)

    return run(with_fake, isolated=True)


if __name__ == '__main__':
    sys.exit(run_with_fake_google(test_sign_in))
