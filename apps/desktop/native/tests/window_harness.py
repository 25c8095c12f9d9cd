#!/usr/bin/env python3
"""The window tests' harness: X11 inspection of the app's windows, a WebDriver client, launching the
app with a home of its own, and the runner each window test file calls (`run`).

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
        x.XGetAtomName.restype = ctypes.c_void_p
        x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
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
        for w in self._owned(pid):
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

    def _owned(self, pid):
        """The top-level windows of process `pid`."""
        return [w for w in self._children() if self._prop(w, self.pid) == pid]

    def windows(self, pid):
        """{role: (viewable, width, height)} of the process's top-level windows."""
        out = {}
        for w in self._owned(pid):
            role = self._prop(w, self.role)
            a = XWindowAttributes()
            if self.x.XGetWindowAttributes(self.d, w, ctypes.byref(a)) and role:
                out[role] = (a.map_state == 2, a.width, a.height)
        return out

    def shown(self, pid):
        return {role for role, (viewable, _, _) in self.windows(pid).items() if viewable}

    def ids(self, pid):
        """{role: window id} of the process's top-level windows."""
        return {self._prop(w, self.role): w for w in self._owned(pid)}

    def geometry(self, w):
        """(x, y, width, height) of a top-level window (no window manager: relative to the root)."""
        a = XWindowAttributes()
        self.x.XGetWindowAttributes(self.d, w, ctypes.byref(a))
        return a.x, a.y, a.width, a.height

    def decorations(self, w):
        """What the window asks of the window manager's frame: None (the default frame) or the
        decorations field of _MOTIF_WM_HINTS (0: none)."""
        hints = self._prop(w, self.atom('_MOTIF_WM_HINTS'))
        if isinstance(hints, list) and len(hints) > 2 and hints[0] & 2:
            return hints[2]
        return None

    def stacking(self):
        """Top-level window ids, bottom first."""
        return self._children()

    def atom(self, name):
        return self.x.XInternAtom(self.d, name.encode(), 0)

    def atom_name(self, atom):
        p = self.x.XGetAtomName(self.d, atom)
        try:
            return ctypes.string_at(p).decode() if p else None
        finally:
            if p:
                self.x.XFree(p)

    def cover(self):
        """Maps a window of the test's own on top of all others, as a user bringing another program forward;
        answers its id (see uncover)."""
        w = self.x.XCreateSimpleWindow(self.d, self.x.XDefaultRootWindow(self.d), 0, 0, 1600, 1000, 0, 0, 0)
        self.x.XMapRaised(self.d, w)
        self.x.XFlush(self.d)
        return w

    def uncover(self, w):
        self.x.XDestroyWindow(self.d, w)
        self.x.XFlush(self.d)

    def close(self, w):
        """Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
        e = XClientMessageEvent()
        e.type, e.window, e.format = 33, w, 32
        e.message_type = self.atom('WM_PROTOCOLS')
        e.data[0], e.data[1] = self.atom('WM_DELETE_WINDOW'), 0
        self.x.XSendEvent(self.d, w, 0, 0, ctypes.byref(e))
        self.x.XFlush(self.d)

    def pointer(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, int(x), int(y), 0)
        self.x.XFlush(self.d)

    def button(self, press, number=1):
        self.xtst.XTestFakeButtonEvent(self.d, number, 1 if press else 0, 0)
        self.x.XFlush(self.d)

    def clicks(self, n):
        """n clicks of the first button sent as one request, so that no delay of ours can part them."""
        for _ in range(n):
            self.xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
            self.xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x.XFlush(self.d)

    def pointer_free(self):
        """Whether no client holds the pointer: another client's grab makes ours fail."""
        grabbed = self.x.XGrabPointer(self.d, self.x.XDefaultRootWindow(self.d), 0, 0, 1, 1, 0, 0, 0) == 0
        if grabbed:
            self.x.XUngrabPointer(self.d, 0)
        self.x.XFlush(self.d)
        return grabbed

    def click(self, x, y):
        self.pointer(x, y)
        time.sleep(0.05)
        self.button(True)
        time.sleep(0.05)
        self.button(False)


def press(x, *keysyms, pause=0.05):
    """Presses and releases keys as the keyboard does (the window under the pointer has the X focus): one
    keysym is a key, several a chord held down in order ('Control_L', 'k'). `pause` goes after each event."""
    x.x.XStringToKeysym.restype = ctypes.c_ulong
    x.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    codes = [x.x.XKeysymToKeycode(x.d, x.x.XStringToKeysym(k.encode())) for k in keysyms]
    for down, order in ((1, codes), (0, codes[::-1])):
        for code in order:
            x.xtst.XTestFakeKeyEvent(x.d, code, down, 0)
            x.x.XFlush(x.d)
            time.sleep(pause)


def type_text(x, text):
    """Types the text key by key (letters, digits, space, '@', '.', ',', '/', '-' and '_')."""
    keys = {' ': 'space', '.': 'period', ',': 'comma', '/': 'slash', '-': 'minus'}
    for ch in text:
        if ch.isupper():
            press(x, 'Shift_L', ch)
        elif ch == '@':
            press(x, 'Shift_L', '2')
        elif ch == '_':
            press(x, 'Shift_L', 'minus')
        else:
            press(x, keys.get(ch, ch))


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 12)]


class RootMessages:
    """Collects the client messages sent to the root window: what a window asks of the window manager
    (maximise, iconify), observable with no window manager running."""

    def __init__(self, x):
        self.x = x
        self.d = x.x.XOpenDisplay(None)
        root = x.x.XDefaultRootWindow(self.d)
        x.x.XSelectInput(self.d, root, 1 << 19)  # SubstructureNotifyMask
        x.x.XFlush(self.d)
        self.seen = []

    def poll(self):
        """Answers every message so far as (window, message type name, [atom names of the data])."""
        e = XClientMessageEvent()
        while self.x.x.XPending(self.d):
            self.x.x.XNextEvent(self.d, ctypes.byref(e))
            if e.type == 33:
                names = [self.x.atom_name(a) if a > 0 else None for a in e.data[1:3]]
                self.seen.append((e.window, self.x.atom_name(e.message_type), [e.data[0]] + names))
        return self.seen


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
        deadline = time.time() + MIN_WAIT
        while True:
            try:
                self.request('GET', '/status', timeout=1)
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.session = None

    def request(self, method, path, body=None, timeout=60):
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
        self.session = self.request('POST', '/session', caps, timeout=120)['sessionId']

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

    def pages(self):
        """The handles of the pages the session may drive (its own first)."""
        own = self.request('GET', f'/session/{self.session}/window')
        return [own] + [h for h in self.request('GET', f'/session/{self.session}/window/handles') if h != own]

    def switch(self, handle):
        self.request('POST', f'/session/{self.session}/window', {'handle': handle})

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


# A wait's limit only ends a test whose event never comes: whatever shorter limit a caller names, a loaded
# machine gets this long before the event counts as missing.
MIN_WAIT = 60


def wait_until(what, predicate, seconds):
    deadline = time.time() + max(seconds, MIN_WAIT)
    while time.time() < deadline:
        try:
            if predicate():
                return True
        except RuntimeError as e:
            # A script that meets the page unloading (a reload being waited for) is asked again.
            if 'no such frame' not in str(e) and 'unload' not in str(e):
                raise
        time.sleep(0.1)
    raise AssertionError(f'timed out: {what}')


def settles(what, predicate, seconds):
    """wait_until that answers False on timeout, for a check that reports rather than ends the test."""
    try:
        return wait_until(what, predicate, seconds)
    except AssertionError:
        return False


def polls(predicate, seconds):
    """Whether predicate holds within `seconds`: a retry loop's short look between attempts, never a verdict
    (that is wait_until's, with its floor for loaded machines)."""
    deadline = time.time() + seconds
    while True:
        if predicate():
            return True
        if time.time() >= deadline:
            return False
        time.sleep(0.1)


failures = []


def data_dir(home):
    return os.path.join(home, 'data', 'app.vorlane.desktop')


def rows(db, sql, *params):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, params).fetchall()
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


def web_processes(pid):
    """The pids of the app's web processes (children or further descendants)."""
    parents, names = {}, {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
            with open(f'/proc/{entry}/comm') as f:
                names[int(entry)] = f.read().strip()
        except OSError:
            continue
        parents[int(entry)] = int(stat[stat.rindex(')') + 2:].split()[1])

    def under(p):
        while p > 1:
            p = parents.get(p, 0)
            if p == pid:
                return True
        return False
    return [p for p, name in names.items() if name.startswith('WebKitWebProces') and under(p)]


def end(pid):
    """Stops an app the test left running (a failed check must not leave it behind)."""
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def check(cond, what, failed=None):
    """Reports `what`; on failure `failed()`, when given, says it with the state that was found."""
    if not cond and failed:
        what = failed()
    print(('ok   ' if cond else 'FAIL ') + what, flush=True)
    if not cond:
        failures.append(what)


def prepare(tmp, name, extra_env=None, profile=None, profile_name='vorlane.sqlite'):
    """A home of the app's own: answers (home, environment). `extra_env` adds variables (VORLANE_DEMO is
    unset otherwise); `profile`, a database file, is copied into the data folder as `profile_name`."""
    home = os.path.join(tmp, name)
    browser = os.path.join(home, 'browser.sh')
    os.makedirs(home)
    with open(browser, 'w') as f:
        f.write(f'#!/bin/sh\necho "$1" >> "{home}/opened"\n')
    os.chmod(browser, 0o755)
    # The system's default application for web and mail links is a stub that notes what it was given.
    os.makedirs(os.path.join(home, 'data', 'applications'))
    if profile:
        os.makedirs(data_dir(home))
        shutil.copy(profile, os.path.join(data_dir(home), profile_name))
    os.makedirs(os.path.join(home, 'config'))
    with open(os.path.join(home, 'data', 'applications', 'vl-test-browser.desktop'), 'w') as f:
        f.write('[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n'
                f'Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;'
                'x-scheme-handler/mailto;x-scheme-handler/tel;\n')
    with open(os.path.join(home, 'config', 'mimeapps.list'), 'w') as f:
        f.write('[Default Applications]\n' + ''.join(
            f'x-scheme-handler/{s}=vl-test-browser.desktop\n' for s in ('http', 'https', 'mailto', 'tel')))
    return home, home_env(home, extra_env)


def home_env(home, extra_env=None):
    """The environment of the app in a home `prepare` made."""
    env = dict(os.environ)
    env.pop('VORLANE_DEMO', None)
    env.update(extra_env or {})
    env.update({'XDG_DATA_HOME': os.path.join(home, 'data'), 'XDG_CACHE_HOME': os.path.join(home, 'cache'),
                'XDG_CONFIG_HOME': os.path.join(home, 'config'), 'NO_AT_BRIDGE': '1',
                'BROWSER': os.path.join(home, 'browser.sh'), 'VL_TEST_MARKER': home})
    return env


def launch(args, tmp, name, extra_env=None, profile=None, profile_name='vorlane.sqlite'):
    """Starts the app under the driver with a home of its own (see `prepare`)."""
    home, env = prepare(tmp, name, extra_env, profile, profile_name)
    driver, pid, started = launch_in(args, home, env)
    return driver, pid, started, home


def empty_store(args, tmp, name, settings):
    """A store file as the product creates it, holding no mail and the given settings ({key: JSON value}):
    the real profile of a fresh folder, made by starting the product there once. Answers its path."""
    driver, pid, _, home = launch(argparse.Namespace(binary=args.real, driver=args.driver), tmp, name + '-empty')
    driver.stop()
    end(pid)
    path = os.path.join(tmp, name + '.sqlite')
    made, copy = sqlite3.connect(os.path.join(data_dir(home), 'vorlane.sqlite')), sqlite3.connect(path)
    try:
        made.backup(copy)
        copy.executemany('INSERT INTO settings (key, value) VALUES (?, ?)',
                         [(k, json.dumps(v)) for k, v in settings.items()])
        copy.commit()
    finally:
        made.close()
        copy.close()
    return path


def demo_window(args, x, tmp, name, settings=None):
    """The product binary on the demo profile after its first sync, the pointer (and so the X focus, no window
    manager running) on its main window; answers the driver, the process id and the demo database's path.
    `settings` ({key: JSON value}) are in the demo's store before its first sync."""
    profile = empty_store(args, tmp, name, settings) if settings else None
    driver, pid, _, home = launch(argparse.Namespace(binary=args.real, driver=args.driver), tmp, name,
                                  {'VORLANE_DEMO': '1'}, profile, 'demo.sqlite')
    try:
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        wait_for_rows(driver)
        wait_until('the first sync finishes', lambda: idle(driver), 180)
        pointer_on_main(x, pid)
    except BaseException:
        driver.stop()
        end(pid)
        raise
    return driver, pid, os.path.join(data_dir(home), 'demo.sqlite')


def launch_in(args, home, env):
    """Starts the app under the driver in a home `prepare` made (again, for a restart): (driver, pid, started)."""
    driver = Driver(args.driver, env)
    started = time.time()
    driver.start(args.binary)
    pid = app_pid(args.binary, home)
    if pid is None:
        raise AssertionError('the app process was not found')
    return driver, pid, started


def start(binary, env, home):
    """Starts the app on its own (no driver) in `env`; its standard error goes to `home`/stderr.
    Answers the process; read the file with `stderr_of(home)`."""
    err = open(os.path.join(home, 'stderr'), 'wb')
    try:
        return subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=err)
    finally:
        err.close()


def stderr_of(home):
    with open(os.path.join(home, 'stderr'), 'rb') as f:
        return f.read().decode(errors='replace')

INBOX = {'kind': 'inbox'}


def status(driver):
    s = driver.call('sync_status')
    assert s[0] == 'ok', s
    return s[1]


def idle(driver, after=None):
    """Whether every account is idle, with a sync finished later than `after` (ms) when given."""
    return all(a['state'] == 'idle' and (after is None or (a['lastSyncAt'] or 0) > after)
               for a in status(driver)['accounts'])


def last_sync(driver):
    return max(a['lastSyncAt'] or 0 for a in status(driver)['accounts'])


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


# ---- The thread list as the keyboard drives it ----------------------------------------------------

# Rows by their accessible names (sender, subject, date): subjects alone repeat in the sample mail. The
# name drops the note that a message is still being copied, which goes when its body arrives mid-test.
_NAME = 'const name = (e) => e.getAttribute("aria-label").replace(", message still being copied", "");'
ROWS = _NAME + 'return [...document.querySelectorAll(".list .row[aria-label]")].map(name)'
SELECTED = _NAME + 'return [...document.querySelectorAll(".list .row.sel")].map(name)'
FOCUSED = _NAME + 'const e = document.querySelector(".list .row.on"); return e && name(e)'
ON_LIST = 'return document.activeElement === document.querySelector(".list")'
TOAST = 'const t = document.querySelector(".toast"); return t && t.innerText'
QUERY = 'const e = document.querySelector(".query input"); return e && e.value'
# The open palette, picker or prompt: (its name, the titles of its rows); None when closed.
OVERLAY = ('const d = document.querySelector(".field-host:not(.off) .pal");'
           'return d && [d.getAttribute("aria-label"), [...d.querySelectorAll(".res .title")].map((e) => e.textContent)]')
# What the list shows of the watched rows at the first frame after E, and when Z arrives (before the page
# handles it): the rows must be gone from the first of these on. Read with `return window.__vlSeen`.
WATCH = _NAME + '''
window.__vlWatched = arguments[0];
window.__vlSeen = [];
const present = () => [...document.querySelectorAll(".list .row[aria-label]")]
  .map(name).filter((s) => window.__vlWatched.includes(s));
window.addEventListener("keydown", (e) => {
  if (e.key === "e") requestAnimationFrame(() => window.__vlSeen.push(["the frame after e", present()]));
  if (e.key === "z") window.__vlSeen.push(["z arriving", present()]);
}, true);
'''


def pointer_on_main(x, pid):
    """No window manager runs: the X focus is the window under the pointer, here the app's main window."""
    wx, wy, ww, wh = x.geometry(x.ids(pid)['main'])
    x.pointer(wx + ww // 2, wy + wh // 2)


def focus_up_to(driver, x, name):
    """k until the row named `name` has the focus (at most ten times)."""
    # An undo typed right after its action can see the action's own list refresh land before the undo's:
    # the focus then stays on the row below the restored ones.
    for _ in range(10):
        if driver.run(FOCUSED) == name:
            return True
        press(x, 'k')
        time.sleep(0.2)
    return driver.run(FOCUSED) == name


def select_top_three(driver, x, want):
    """k up to the top row, then x j x j x; answers whether exactly `want` are selected."""
    focus_up_to(driver, x, want[0])
    for key in ('x', 'j', 'x', 'j', 'x'):
        press(x, key)
    if settles('three rows are selected', lambda: driver.run(SELECTED) == want, 10):
        return True
    print(f'     selected: {driver.run(SELECTED)}, focused: {driver.run(FOCUSED)!r}', flush=True)
    return False


def in_list(ids):
    return ','.join(str(int(i)) for i in ids)


def inbox_messages(db, ids):
    """The messages of threads `ids` that carry INBOX in the store."""
    return {m for (m,) in rows(db, 'SELECT l.message_id FROM message_labels l JOIN messages m ON m.id = l.message_id '
                                   f"WHERE l.label_id = 'INBOX' AND m.thread_id IN ({in_list(ids)})")}


def own_display():
    """Starts an X server of the test's own and points DISPLAY at it: pointer input must reach this test's
    windows, not those of the tests running beside it on the shared display. Answers the server process."""
    read, write = os.pipe()
    server = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b''
    with os.fdopen(read, 'rb') as f:
        while not number.endswith(b'\n'):
            chunk = f.read(1)
            if not chunk:
                raise RuntimeError('Xvfb did not start')
            number += chunk
    os.environ['DISPLAY'] = ':' + number.decode().strip()
    return server


def run(*tests, isolated=False):
    """Parses the common arguments and runs `tests` (each `test(args, x, tmp)`); answers the exit status.
    `isolated`: on an X server of their own (see `own_display`)."""
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True, help='the shell with the tests\' pages (vorlane_desktop_fixture)')
    p.add_argument('--real', required=True, help='the product binary, with its built page')
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    p.add_argument('--drag-source', help='a drag source driven through the X server (tests/drag_source_main.cpp)')
    args = p.parse_args()
    server = own_display() if isolated else None
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = X11()
    tmp = tempfile.mkdtemp(prefix='vl-window-')
    try:
        for test in tests:
            test(args, x, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        if server:
            server.terminate()
            server.wait(10)
    if failures:
        print(f'{len(failures)} check(s) failed')
        return 1
    print('all checks passed')
    return 0
