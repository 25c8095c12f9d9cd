#!/usr/bin/env python3
"""What each key repaints in the product binary on the demo profile: the rectangles of the main window that
the X server saw drawn (XDamage, raw rectangles) between one key and the next, their number and their area.

Without accelerated compositing WebKit paints on the CPU, and a frame costs about the area it repaints: this
shows which keys repaint far more than what they change, and whether the pointer's place matters (the X
focus follows the pointer, which sits over the list unless --pointer-away puts it on the rail):
  NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- python3 bench/desktop-latency/damage.py \\
      --binary build/apps/desktop/native/vorlane_desktop [--pointer-away] [--keys j,k,e,z,c,x,Escape]
Each key is an X keysym; `fill` puts 100 KB of text into the open composer's body and focuses it (no key).
`--css RULES` adds a style sheet first, to see what a rule changes.
"""
import argparse
import ctypes
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'apps', 'desktop', 'native', 'tests'))
import window_harness as w  # noqa: E402

FILL = '''const a = document.querySelector('textarea'); a.focus();
  a.value = 'word '.repeat(20000); a.dispatchEvent(new InputEvent('input', {bubbles: true, data: 'x'}));
  a.setSelectionRange(a.value.length, a.value.length);'''


class Rect(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('w', ctypes.c_ushort), ('h', ctypes.c_ushort)]


class DamageNotify(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('drawable', ctypes.c_ulong), ('damage', ctypes.c_ulong),
                ('level', ctypes.c_int), ('more', ctypes.c_int), ('timestamp', ctypes.c_ulong),
                ('area', Rect), ('geometry', Rect)]


class Damage:
    """The rectangles drawn in a window and its children, on a connection of its own."""

    def __init__(self, x, window):
        self.x = x.x
        self.d = self.x.XOpenDisplay(None)
        xd = ctypes.cdll.LoadLibrary('libXdamage.so.1')
        xd.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        xd.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        xd.XDamageCreate.restype = ctypes.c_ulong
        event, error = ctypes.c_int(), ctypes.c_int()
        if not xd.XDamageQueryExtension(self.d, ctypes.byref(event), ctypes.byref(error)):
            raise RuntimeError('the X server has no DAMAGE extension')
        self.event = event.value  # XDamageNotify is the extension's first event
        for win in self.tree(window):
            xd.XDamageCreate(self.d, win, 0)  # XDamageReportRawRectangles
        self.x.XFlush(self.d)
        self.buf = ctypes.create_string_buffer(256)

    def tree(self, win):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        out = [win]
        if self.x.XQueryTree(self.d, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
            for i in range(n.value):
                out += self.tree(kids[i])
        return out

    def take(self):
        """The rectangles drawn since the last call, as (x, y, width, height)."""
        out = []
        while self.x.XPending(self.d):
            self.x.XNextEvent(self.d, self.buf)
            e = DamageNotify.from_buffer(self.buf)
            if e.type == self.event:
                out.append((e.area.x, e.area.y, e.area.w, e.area.h))
        return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--binary', required=True, help='the product binary (vorlane_desktop)')
    p.add_argument('--driver', default='/usr/bin/WebKitWebDriver')
    p.add_argument('--keys', default='j,k,j,k,e,z,c,x,x,fill,x,x,Escape,F7')
    p.add_argument('--pointer-away', action='store_true', help='the pointer on the rail, not over the list')
    p.add_argument('--css', default='', help='a style sheet added to the page first')
    p.add_argument('--wait', type=float, default=0.75, help='seconds after each key')
    args = p.parse_args()
    if not os.environ.get('DISPLAY'):
        print('no display: run under xvfb-run')
        return 1
    x = w.X11()
    ns = argparse.Namespace(real=os.path.abspath(args.binary), driver=args.driver)
    driver, pid, _ = w.demo_window(ns, x, tempfile.mkdtemp(prefix='vl-damage-'), 'damage')
    try:
        main_window = x.ids(pid)['main']
        if args.pointer_away:
            wx, wy, _, wh = x.geometry(main_window)
            x.pointer(wx + 40, wy + wh - 150)
        if args.css:
            driver.run("const s = document.createElement('style'); s.textContent = arguments[0]; "
                       "document.head.appendChild(s);", args.css)
        damage = Damage(x, main_window)
        time.sleep(2)
        damage.take()
        for key in args.keys.split(','):
            if key == 'fill':
                driver.run(FILL)
                time.sleep(0.5)
                damage.take()
                continue
            w.press(x, key, pause=0)
            time.sleep(args.wait)
            rects = damage.take()
            area = sum(r[2] * r[3] for r in rects)
            # The distinct rectangles, largest first (an animation repeats one rectangle many times).
            shapes = sorted(set(rects), key=lambda r: -r[2] * r[3])
            print(f'{key:<8} {len(rects):3} rectangles, {area / 1000:6.0f} k px: ' +
                  ' '.join(f'{r[2]}x{r[3]}@{r[0]},{r[1]}' for r in shapes[:6]), flush=True)
    finally:
        driver.stop()
        w.end(pid)
    return 0


if __name__ == '__main__':
    sys.exit(main())
