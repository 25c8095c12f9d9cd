#!/usr/bin/env python3
"""Drives the real shell window through WebKitWebDriver: reveal, IPC round trips, refusals, exit.

Needs a display and a session bus (scripts/test runs ctest under xvfb-run and dbus-run-session).
Every HTTP request to the driver carries a timeout: a session request the app does not answer hangs.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# ---- X11: the app's top-level windows, by role (the window's label) ------------------------------


class XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('c_class', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


class X11:
    def __init__(self):
        x = ctypes.cdll.LoadLibrary('libX11.so.6')
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XFree.argtypes = [ctypes.c_void_p]
        # Windows come and go while they are inspected: ignore the errors that races cause.
        self._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._on_error)
        self.x = x
        self.d = x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError('no X display')
        self.role = x.XInternAtom(self.d, b'WM_WINDOW_ROLE', 0)
        self.pid = x.XInternAtom(self.d, b'_NET_WM_PID', 0)
        self.hints = x.XInternAtom(self.d, b'WM_NORMAL_HINTS', 0)

    def _prop(self, w, atom):
        t, f, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.d, w, atom, 0, 256, 0, 0, ctypes.byref(t), ctypes.byref(f),
                                     ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return None
        try:
            if f.value == 8:
                return ctypes.string_at(data, n.value).decode()
            if f.value == 32 and n.value:
                longs = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
                return longs[0] if n.value == 1 else [longs[i] for i in range(n.value)]
            return None
        finally:
            self.x.XFree(data)

    def min_sizes(self, pid):
        """{role: (min width, min height)} from the size hints of the process's top-level windows."""
        out = {}
        for w in self._children():
            if self._prop(w, self.pid) != pid:
                continue
            hints = self._prop(w, self.hints)
            if isinstance(hints, list) and len(hints) > 6 and hints[0] & 16:  # PMinSize
                out[self._prop(w, self.role)] = (hints[5], hints[6])
        return out

    def _children(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.x.XQueryTree(self.d, self.x.XDefaultRootWindow(self.d), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(n))
        out = [children[i] for i in range(n.value)]
        if children:
            self.x.XFree(children)
        return out

    def windows(self, pid):
        """{role: (viewable, width, height)} of the process's top-level windows."""
        out = {}
        for w in self._children():
            if self._prop(w, self.pid) != pid:
                continue
            role = self._prop(w, self.role)
            a = XWindowAttributes()
            if self.x.XGetWindowAttributes(self.d, w, ctypes.byref(a)) and role:
                out[role] = (a.map_state == 2, a.width, a.height)
        return out

    def shown(self, pid):
        return {role for role, (viewable, _, _) in self.windows(pid).items() if viewable}


# ---- WebDriver client ------------------------------------------------------------------------------


class Driver:
    def __init__(self, driver_path, env):
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = subprocess.Popen([driver_path, f'--port={self.port}', '--host=127.0.0.1'], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f'http://127.0.0.1:{self.port}'
        deadline = time.time() + 10
        while True:
            try:
                self.request('GET', '/status', timeout=1)
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.session = None

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b'null').get('value')
        except urllib.error.HTTPError as e:
            raise RuntimeError(f'{method} {path}: {e.code} {e.read()[:500]!r}') from None

    def start(self, binary):
        caps = {'capabilities': {'alwaysMatch': {
            'browserName': 'vorlane',
            'webkitgtk:browserOptions': {'binary': binary, 'args': ['--automation']}}}}
        self.session = self.request('POST', '/session', caps, timeout=30)['sessionId']

    def run(self, script, *args):
        return self.request('POST', f'/session/{self.session}/execute/sync', {'script': script, 'args': list(args)})

    def run_async(self, script, *args):
        """`script` gets `done` as its last argument."""
        return self.request('POST', f'/session/{self.session}/execute/async', {'script': script, 'args': list(args)})

    def call(self, name, args=None):
        """Calls a command through the page's bridge: ('ok', value) or ('err', rejection)."""
        return self.run_async(
            'const done = arguments[arguments.length - 1];'
            'window.__VL_SHELL__.call(arguments[0], arguments[1])'
            '.then((v) => done(["ok", v]), (e) => done(["err", e]));', name, {} if args is None else args)

    def url(self):
        return self.request('GET', f'/session/{self.session}/url')

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def app_pid(binary, marker):
    """The pid of the app process started for this test (its environment carries `marker`)."""
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/cmdline', 'rb') as f:
                if not f.read().split(b'\0')[0].endswith(os.path.basename(binary).encode()):
                    continue
            with open(f'/proc/{entry}/environ', 'rb') as f:
                if marker.encode() in f.read():
                    return int(entry)
        except OSError:
            continue
    return None


def alive(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().split(') ')[1][0] != 'Z'
    except OSError:
        return False


def wait_until(what, predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    raise AssertionError(f'timed out: {what}')


failures = []


def data_dir(home):
    return os.path.join(home, 'data', 'app.vorlane.desktop')


def rows(db, sql):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def thread_names(pid):
    names = []
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/comm') as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def end(pid):
    """Stops an app the test left running (a failed check must not leave it behind)."""
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def check(cond, what):
    print(('ok   ' if cond else 'FAIL ') + what, flush=True)
    if not cond:
        failures.append(what)


def launch(args, tmp, name, extra_env=None, profile=None):
    """Starts the app under the driver with a home of its own. `extra_env` adds variables (VORLANE_DEMO is
    unset otherwise); `profile`, a database file, is copied into the data folder as vorlane.sqlite."""
    home = os.path.join(tmp, name)
    env = dict(os.environ)
    env.pop('VORLANE_DEMO', None)
    env.update(extra_env or {})
    browser = os.path.join(home, 'browser.sh')
    os.makedirs(home)
    with open(browser, 'w') as f:
        f.write(f'#!/bin/sh\necho "$1" >> "{home}/opened"\n')
    os.chmod(browser, 0o755)
    # The system's default application for web and mail links is a stub that notes what it was given.
    os.makedirs(os.path.join(home, 'data', 'applications'))
    if profile:
        os.makedirs(data_dir(home))
        shutil.copy(profile, os.path.join(data_dir(home), 'vorlane.sqlite'))
    os.makedirs(os.path.join(home, 'config'))
    with open(os.path.join(home, 'data', 'applications', 'vl-test-browser.desktop'), 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n'
                f'Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;'
                'x-scheme-handler/mailto;x-scheme-handler/tel;\n')
    with open(os.path.join(home, 'config', 'mimeapps.list'), 'w') as f:
        f.write('[Default Applications]\n' + ''.join(
            f'x-scheme-handler/{s}=vl-test-browser.desktop\n' for s in ('http', 'https', 'mailto', 'tel')))
    env.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CACHE_HOME': os.path.join(home, 'cache'),
                'XDG_CONFIG_HOME': os.path.join(home, 'config'), 'NO_AT_BRIDGE': '1', 'BROWSER': browser,
                'VL_TEST_MARKER': home})
    driver = Driver(args.driver, env)
    started = time.time()
    driver.start(args.binary)
    pid = app_pid(args.binary, home)
    if pid is None:
        raise AssertionError('the app process was not found')
    return driver, pid, started, home


def test_timer_reveal_calls_and_refusals(args, x, tmp):
    driver, pid, started, home = launch(args, tmp, 'timer')
    try:
        wins = x.windows(pid)
        check(x.shown(pid) == {'splash'}, f'at start only the splash shows: {wins}')
        check(wins.get('splash', (0, 0, 0))[1:] == (1200, 800), f'the splash is 1200x800: {wins}')
        check(x.min_sizes(pid).get('splash') == (720, 480), f'the splash keeps at least 720x480: {x.min_sizes(pid)}')
        check(driver.run('return document.visibilityState') == 'hidden', 'the main page loads hidden')

        # Round trips while hidden: the page's calls work before the reveal.
        check(driver.call('echo', {'value': {'a': [1, 2.5, None, 'x']}}) == ['ok', {'a': [1, 2.5, None, 'x']}],
              'a call answers its result')
        check(driver.call('echo', {'value': None}) == ['ok', None], 'a null argument of any-JSON kind is accepted')
        # The settings commands on the active core (the profile's database).
        check(driver.call('get_settings', {'keys': ['density', 'reading.size']}) == ['ok', [None, None]],
              'unset settings read as null')
        check(driver.call('set_setting', {'key': 'density', 'value': {'rows': 'compact', 'n': [1, 2]}}) == ['ok', None],
              'set_setting answers null')
        check(driver.call('set_setting', {'key': 'hints.shown', 'value': None}) == ['ok', None],
              'set_setting stores a null value')
        check(driver.call('get_setting', {'key': 'density'}) == ['ok', {'rows': 'compact', 'n': [1, 2]}],
              'get_setting reads back what was stored')
        check(driver.call('get_settings', {'keys': ['density', 'nope', 'density']}) ==
              ['ok', [{'rows': 'compact', 'n': [1, 2]}, None, {'rows': 'compact', 'n': [1, 2]}]],
              'get_settings answers one entry per key, in order')
        err = driver.call('set_setting', {'key': 'density'})
        check(err[0] == 'err' and '`value`' in err[1], f'set_setting without a value is rejected: {err}')
        err = driver.call('echo', {})
        check(err[0] == 'err' and isinstance(err[1], str) and '`value`' in err[1] and '`echo`' in err[1],
              f'a missing argument is rejected with a string naming key and command: {err}')
        err = driver.call('slow', {'ms': 2.5})
        check(err[0] == 'err' and '`ms`' in err[1], f'a fractional integer is rejected: {err}')
        check(driver.call('fail', {'threadId': 7}) == ['err', 'not found: thread 7'],
              'a core error is answered as its display text')
        check(driver.call('crash') == ['err', 'io error: boom'], 'a job that fails abnormally answers io error')
        for name in ('ech', 'Echo', 'echo ', ''):
            err = driver.call(name)
            check(err[0] == 'err' and 'not found' in err[1], f'{name!r} is not found: {err}')
        order = driver.run_async(
            'const done = arguments[0]; const seen = [];'
            'const s = window.__VL_SHELL__;'
            'Promise.all([s.call("slow", {ms: 600}).then(() => seen.push("slow")),'
            '             s.call("echo", {value: 1}).then(() => seen.push("echo"))]).then(() => done(seen));')
        check(order == ['echo', 'slow'], f'answers come as jobs finish, not in call order: {order}')

        # Events reach listeners in order; an ended subscription hears nothing more.
        got = driver.run_async(
            'const done = arguments[0]; const s = window.__VL_SHELL__; const seen = [];'
            's.listen("core-event", (p) => { if (p.type === "error" && p.message.startsWith("test "))'
            '  seen.push(Number(p.message.slice(5))); }).then(async (stop) => {'
            '  await s.call("emit_events", {count: 500});'
            '  const t0 = Date.now();'
            '  while (seen.length < 500 && Date.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 20));'
            '  stop(); await s.call("emit_events", {count: 3});'
            '  await new Promise((r) => setTimeout(r, 300)); done(seen); });')
        check(got == list(range(500)), f'500 events arrive once each, in order (got {len(got)})')

        # A frame's script cannot post to the handler on its own: without the bridge's secret it is refused.
        # A sandboxed frame (an opaque origin, like the message frame) cannot reach the bridge at all.
        for sandbox in ('', 'allow-scripts'):
            reports = driver.run_async(
                'const done = arguments[1]; window.frameReports = []; const f = document.createElement("iframe");'
                'if (arguments[0]) f.setAttribute("sandbox", arguments[0]);'
                'f.src = "/frame.html"; document.body.appendChild(f);'
                'const t0 = Date.now(); (function poll() {'
                '  if (window.frameReports.length >= 2 || Date.now() - t0 > 3000) return done(window.frameReports);'
                '  setTimeout(poll, 50); })();', sandbox)
            by = {r['what']: r['outcome'] for r in reports}
            handler = by.get('handler', 'never called')
            refused = handler in ('absent', 'never called') or ('refused' in handler and '"ok":false' in handler)
            check(refused, f'a frame (sandbox={sandbox!r}) posting to the handler is refused: {handler}')
            if sandbox:
                check(by.get('bridge', 'blocked') == 'blocked', f'a sandboxed frame cannot reach the bridge: {reports}')
            else:
                check(len(reports) == 2, f'the same-origin frame ran: {reports}')

        # The opener: only mailto:, tel:, http:// and https://.
        for url in ('file:///etc/passwd', 'ftp://example.org/', 'javascript:alert(1)', 'http:example.org',
                    'HTTPS://example.org'):
            r = driver.run_async('const done = arguments[1]; window.__VL_SHELL__.openUrl(arguments[0])'
                                 '.then(() => done("opened"), (e) => done("refused: " + e));', url)
            check(r.startswith('refused'), f'{url} is refused: {r}')
        r = driver.run_async('const done = arguments[1]; window.__VL_SHELL__.openUrl(arguments[0])'
                             '.then(() => done("opened"), (e) => done("refused: " + e));',
                             'https://example.org/?q=a b;$(x)')
        check(r == 'opened', f'an https URL is handed to the system: {r}')
        opened = os.path.join(home, 'opened')
        try:
            wait_until('the browser stub runs', lambda: os.path.exists(opened), 5)
            with open(opened) as f:
                check(f.read().strip() == 'https://example.org/?q=a b;$(x)', 'the URL reaches the browser unchanged')
        except AssertionError as e:
            check(False, str(e))

        # Top-level navigation away from the app's origin is refused.
        driver.run('location.href = "https://example.org/";')
        time.sleep(1)
        check(driver.url().startswith('vorlane://app/'), f'navigation off the app is refused: {driver.url()}')

        # Without app_ready the timer reveals main ten seconds after setup, and the splash goes.
        remaining = started + 7 - time.time()
        if remaining > 0:
            time.sleep(remaining)
            check(x.shown(pid) == {'splash'}, 'main still hidden 7 s after start')
        wait_until('the timer reveals main', lambda: x.shown(pid) == {'main'}, 16)
        revealed = time.time() - started
        # The timer counts from the end of setup, which a loaded machine may delay.
        check(9.5 <= revealed <= 20, f'main shows about 10 s after setup without app_ready ({revealed:.1f} s)')
        wins = x.windows(pid)
        check('splash' not in wins, f'the splash window is gone: {wins}')
        check(wins['main'][1:] == (1200, 800), f'main is 1200x800: {wins}')
        check(x.min_sizes(pid).get('main') == (720, 480), f'main keeps at least 720x480: {x.min_sizes(pid)}')
        check(driver.run('return document.visibilityState') == 'visible', 'the main page is visible')
        check(driver.call('app_ready') == ['ok', None], 'app_ready after the timer answers null')

        # (Clicks need a shown window.) A left click on a link opening a new browsing context goes to the opener; a plain one goes nowhere.
        for href, target, opens in (('https://example.org/blank', '_blank', True),
                                    ('https://example.org/plain', '', False)):
            driver.run('const a = document.createElement("a"); a.id = "lnk"; a.textContent = "link";'
                       'a.href = arguments[0]; if (arguments[1]) a.target = arguments[1];'
                       'document.body.prepend(a);', href, target)
            el = driver.request('POST', f'/session/{driver.session}/element',
                                {'using': 'css selector', 'value': '#lnk'})
            el_id = next(iter(el.values()))
            driver.request('POST', f'/session/{driver.session}/element/{el_id}/click', {})
            driver.run('document.getElementById("lnk").remove();')
            time.sleep(0.5)
            with open(opened) as f:
                seen = f.read()
            check((href in seen) == opens, f'a click on {href} (target {target!r}) {"opens" if opens else "does not open"} it')
        check(driver.url().startswith('vorlane://app/'), f'a plain link does not leave the app: {driver.url()}')

        # SIGTERM ends the process within about 2 s, even when a core takes longer to stop.
        check(driver.call('hold_shutdown', {'ms': 8000}) == ['ok', None], 'a core is made slow to stop')
        t0 = time.time()
        os.kill(pid, signal.SIGTERM)
        wait_until('the process ends on SIGTERM', lambda: not alive(pid), 5)
        took = time.time() - t0
        check(1.8 <= took < 4, f'SIGTERM ends the process after waiting at most 2 s for the cores ({took:.1f} s)')
    finally:
        driver.stop()
        end(pid)


def test_app_ready_and_close(args, x, tmp):
    driver, pid, started, _ = launch(args, tmp, 'ready')
    try:
        check(x.shown(pid) == {'splash'}, 'at start only the splash shows')
        for _ in range(2):
            check(driver.call('app_ready') == ['ok', None], 'app_ready answers null')
        wait_until('app_ready reveals main', lambda: x.shown(pid) == {'main'}, 3)
        check(time.time() - started < 8, 'app_ready reveals main before the timer would')
        check(driver.call('hold_shutdown', {'ms': 1200}) == ['ok', None], 'a core takes 1.2 s to stop')
        t0 = time.time()
        driver.request('DELETE', f'/session/{driver.session}/window', timeout=10)
        wait_until('the process ends when its last window closes', lambda: not alive(pid), 5)
        took = time.time() - t0
        check(1.1 <= took < 4, f'closing the window ends the process once the core stopped ({took:.1f} s)')
    finally:
        driver.stop()
        end(pid)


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
        os.kill(pid, signal.SIGTERM)
        wait_until('the process ends on SIGTERM', lambda: not alive(pid), 5)
    finally:
        driver.stop()
        end(pid)


INBOX = {'kind': 'inbox'}


def wait_for_rows(driver, seconds=60):
    """Waits until the thread list shows rows of mail; answers their subjects."""
    deadline = time.time() + seconds
    subjects = []
    while time.time() < deadline:
        subjects = driver.run('return [...document.querySelectorAll(".row .subj")].map((e) => e.textContent)')
        if subjects:
            break
        time.sleep(0.2)
    return subjects


def test_demo_profile(args, x, tmp):
    """VORLANE_DEMO=1: the sample mail, synced by the engine, in the real page; the commands' answers."""
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, started, home = launch(args, tmp, 'demo', {'VORLANE_DEMO': '1'})
    try:
        names = thread_names(pid)
        check('vl-sync' in names and 'vl-sync-account' in names, f'the sync threads run under their names: {sorted(set(names))}')
        subjects = wait_for_rows(driver)
        check(len(subjects) > 0, f'the page shows the synced demo threads ({len(subjects)} rows)')
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 10)
        page = driver.call('list_threads', {'view': INBOX, 'cursor': None, 'limit': 5, 'accountId': None})
        check(page[0] == 'ok' and len(page[1]['items']) == 5, f'list_threads answers a page: {str(page)[:200]}')
        items = page[1]['items']
        check(subjects[:5] == [i['subject'] or '(no subject)' for i in items],
              f'the rows are the inbox, newest first: {subjects[:5]}')

        db = os.path.join(data_dir(home), 'demo.sqlite')
        accounts = rows(db, 'SELECT provider, email, display_name FROM accounts')
        check(accounts == [('mock', 'me@sample.example', 'Sample mail')], f'demo.sqlite holds the demo account: {accounts}')
        check(not os.path.exists(os.path.join(data_dir(home), 'vorlane.sqlite')), 'vorlane.sqlite is not created')

        # Opening the newest thread shows its rendered body in the message frame.
        detail = driver.call('get_thread', {'threadId': items[0]['id']})
        check(detail[0] == 'ok' and detail[1]['thread']['id'] == items[0]['id'], 'get_thread answers the thread')
        el = driver.request('POST', f'/session/{driver.session}/element', {'using': 'css selector', 'value': '#row-0'})
        driver.request('POST', f'/session/{driver.session}/element/{next(iter(el.values()))}/click', {})
        shown = None
        deadline = time.time() + 20
        while time.time() < deadline and not shown:
            shown = driver.run('const f = document.querySelector("iframe.mail");'
                               'const b = f && f.contentDocument && f.contentDocument.body;'
                               'return b && b.querySelector(".vl-col, .vl-text") ? '
                               '[f.getAttribute("srcdoc"), b.innerText] : null;')
            time.sleep(0.2)
        check(shown is not None and shown[1].strip() != '', 'the message frame shows a rendered body')
        if shown:
            body = driver.call('get_thread', {'threadId': items[0]['id']})[1]['body']['html']
            check(shown[0] == body, 'the frame holds the body the core rendered for the thread')

        # Answers of the frame, each a plain string.
        err = driver.call('list_thread', {'view': INBOX, 'limit': 1})
        check(err == ['err', 'command list_thread not found'], f'an unknown command: {err}')
        for bad, key in (({'view': INBOX}, 'limit'), ({'view': INBOX, 'limit': -1}, 'limit'),
                         ({'view': INBOX, 'limit': 2.5}, 'limit'), ({'view': {'kind': 'nope'}, 'limit': 1}, 'view'),
                         ({'view': INBOX, 'limit': 1, 'accountId': '1'}, 'accountId')):
            err = driver.call('list_threads', bad)
            check(err[0] == 'err' and isinstance(err[1], str) and f'`{key}`' in err[1] and '`list_threads`' in err[1],
                  f'list_threads {bad} is rejected naming `{key}`: {err}')
        absent = driver.call('list_threads', {'view': INBOX, 'limit': 3})
        null = driver.call('list_threads', {'view': INBOX, 'limit': 3, 'cursor': None, 'accountId': None})
        check(absent[0] == 'ok' and absent == null, 'a null optional is the same as an absent one')
        check(driver.call('get_thread', {'threadId': 987654321}) == ['err', 'not found: thread 987654321'],
              'an unknown thread answers its not-found text')
        err = driver.call('thread_counts', {'views': [INBOX, {'kind': 'search', 'query': 'x'}]})
        check(err == ['err', 'invalid input: search views have no count'], f'thread_counts fails as a whole: {err}')
        check(driver.call('thread_counts', {'views': []}) == ['ok', []], 'thread_counts of no view is empty')
        check(driver.call('record_latency', {'interaction': 'open', 'ms': 50}) == ['ok', 'ok'], 'record_latency answers the bucket')
        err = driver.call('record_latencies', {'samples': [['a', 1], ['', 2], ['c', 3]]})
        check(err == ['err', 'invalid input: latency needs an interaction and ms >= 0'], f'record_latencies stops at a bad sample: {err}')
        report = driver.call('latency_report')[1]
        check(sorted(i['interaction'] for i in report['interactions']) == ['a', 'open'], f'samples before it stay: {report}')
        status = driver.call('sync_status')
        check(status[0] == 'ok' and status[1]['embedModel'] == 'hash-384', f'sync_status: {str(status)[:200]}')
        err = driver.call('open_attachment', {'messageId': 1, 'attachmentId': 4242})
        check(err == ['err', 'not found: attachment 4242'], f'open_attachment of an unknown attachment: {err}')
        err = driver.call('remove_account', {'accountId': 4242})
        check(err == ['err', 'not found: account 4242'], f'remove_account of an unknown account: {err}')
        err = driver.call('archive', {'threadIds': [items[0]['id']]})
        check(err == ['err', 'command archive not found'], f'a command whose module is not built yet is not registered: {err}')

        # Closing the window ends the process within about 2 s.
        t0 = time.time()
        driver.request('DELETE', f'/session/{driver.session}/window', timeout=10)
        wait_until('the process ends when its window closes', lambda: not alive(pid), 5)
        took = time.time() - t0
        check(took < 3, f'closing the window ends the process within about 2 s ({took:.1f} s)')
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
    check(rows(real, 'PRAGMA user_version') == [(8,)], 'vorlane.sqlite is created at version 8')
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True)
    p.add_argument('--real', help='the product binary, checked with its built page')
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    args = p.parse_args()
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = X11()
    tmp = tempfile.mkdtemp(prefix='vl-window-')
    try:
        if args.real:
            test_real_page(args, x, tmp)
            test_demo_profile(args, x, tmp)
            test_profile_choice(args, x, tmp)
        test_app_ready_and_close(args, x, tmp)
        test_timer_reveal_calls_and_refusals(args, x, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f'{len(failures)} check(s) failed')
        return 1
    print('all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
