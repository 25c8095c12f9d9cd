#!/usr/bin/env python3
"""Files dropped on the main window reach the page as one "files-dropped" event, by handle: dragged in through XDND
from a drag source of the test's own, and handed to the drop handler's own step by a test command.
"""
import os
import subprocess
import sys
import threading
import time
import urllib.parse

from window_harness import check, end, launch, run, wait_until

LISTEN = ('window.dropped = []; window.domDrops = 0; window.pwned = false;'
          'window.__VL_SHELL__.listen("files-dropped", (p) => window.dropped.push(p));'
          # As the composer does: the page takes drags over it.
          'document.addEventListener("dragover", (e) => e.preventDefault());'
          'document.addEventListener("drop", (e) => { e.preventDefault(); window.domDrops++; });'
          'window.lastDrag = "";'
          'for (const t of ["dragenter", "dragover", "dragleave", "drop"])'
          '  document.addEventListener(t, () => { window.lastDrag = t; }, true);')


def file_uri(path):
    return 'file://' + urllib.parse.quote(path)


def write(home, name, content):
    path = os.path.join(home, name)
    with open(path, 'wb') as f:
        f.write(content)
    return path


def dropped(driver):
    return driver.run('return window.dropped')


def test_drop_step(args, x, tmp):
    """The step the drop handler runs, from a test command: the page's listener gets the payload, once."""
    driver, pid, _, home = launch(args, tmp, 'step')
    try:
        driver.run(LISTEN)
        name = 'say "hi"), window.pwned = true, ("\u2028.txt'
        a = write(home, name, b'one\n')
        b = write(home, 'two words.bin', bytes(range(256)))
        r = driver.call('drop_uri_list', {'uriList': f'{file_uri(a)}\r\n{file_uri(b)}\r\n'})
        check(r == ['ok', None], f'the drop is handed over: {r}')
        wait_until('the page hears of the drop', lambda: dropped(driver), 30)
        got = dropped(driver)
        files = got[0]['files'] if len(got) == 1 else []
        check(len(got) == 1 and got[0]['error'] is None and len(files) == 2, f'one event with two files: {got}')
        if len(files) == 2:
            # By handle: neither the content nor the path reaches the page.
            check(files[0]['filename'] == name and files[0]['size'] == 4 and set(files[0]) == {'handle', 'filename', 'size'}
                  and home not in files[0]['handle'], f'the first file: {files[0]}')
            check(files[1]['filename'] == 'two words.bin' and files[1]['size'] == 256
                  and files[1]['handle'] != files[0]['handle'], f'the second: {files[1]}')
        check(driver.run('return window.pwned') is False, 'a name made to break out of its string runs nothing')

        driver.run('window.dropped = []')
        driver.call('drop_uri_list', {'uriList': f'{file_uri(a)}\r\n{file_uri(os.path.join(home, "gone.txt"))}'})
        wait_until('the page hears of the second drop', lambda: dropped(driver), 30)
        check(dropped(driver) == [{'files': [], 'error': 'gone.txt could not be read: no such file or directory'}],
              f'a missing file: no files, and the error names it: {dropped(driver)}')
    finally:
        driver.stop()
        end(pid)


class DragSource:
    """The drag source process, placed at (x, y); its report lines are collected as they come."""

    def __init__(self, binary, x, y, uris):
        self.lines = []
        self.proc = subprocess.Popen([binary, str(x), str(y), *uris], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.centre = (x + 80, y + 30)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def drag(x, driver, source, target):
    """Presses on the source, moves the pointer across to `target` in steps, hovers until the page sees the
    drag pass over it (the view has the data and has answered the source), releases."""
    driver.run('window.lastDrag = ""')
    sx, sy = source
    x.pointer(sx, sy)
    time.sleep(0.3)
    x.button(True)
    time.sleep(0.2)
    steps = 25
    for i in range(1, steps + 1):
        x.pointer(sx + (target[0] - sx) * i / steps, sy + (target[1] - sy) * i / steps)
        time.sleep(0.04)
    deadline = time.time() + 60
    i = 0
    while time.time() < deadline and driver.run('return window.lastDrag') != 'dragover':
        i += 1
        x.pointer(target[0] + i % 3, target[1])
        time.sleep(0.1)
    for i in range(5):
        x.pointer(target[0] + i % 3, target[1])
        time.sleep(0.1)
    x.button(False)


def test_real_drop(args, x, tmp):
    """A drag from another process, through the X server's XDND, dropped on the main window."""
    if not args.drag_source:
        check(False, 'no drag source given (--drag-source)')
        return
    driver, pid, _, home = launch(args, tmp, 'xdnd')
    sources = []
    try:
        check(driver.call('app_ready') == ['ok', None], 'the main window is revealed')
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 30)
        driver.run(LISTEN)
        url = driver.url()
        wx, wy, ww, wh = x.geometry(x.ids(pid)['main'])
        target = (wx + ww // 2, wy + wh // 2)

        path = write(home, 'report q1.txt', b'quarterly\n')
        source = DragSource(args.drag_source, 0, 1024 - 70, [file_uri(path)])
        sources.append(source)
        wait_until('the drag source shows', lambda: 'ready' in source.lines, 30)
        drag(x, driver, source.centre, target)
        try:
            wait_until('the page hears of the drop', lambda: dropped(driver), 30)
        except AssertionError:
            pass
        got = dropped(driver)
        check(len(got) == 1 and got[0]['error'] is None and [f['filename'] for f in got[0]['files']] == ['report q1.txt']
              and got[0]['files'][0]['size'] == len(b'quarterly\n'),
              f'a file dragged in from another process reaches the page: {got}, source said {source.lines}')
        wait_until('the drag ends', lambda: 'end' in source.lines, 30)
        check('failed' not in source.lines, f'and the source is told the drop succeeded: {source.lines}')
        time.sleep(0.5)
        check(driver.run('return window.domDrops') == 0 and driver.url() == url,
              f'WebKit neither hands the page the drop nor opens the file: '
              f'{driver.run("return window.domDrops")} drops, at {driver.url()}')
        # The page's drag is over (the composer's drop outline goes): its last drag event is the leave.
        check(driver.run('return window.lastDrag') == 'dragleave', f'the page sees the drag leave: '
              f'{driver.run("return window.lastDrag")}')

        # A link is not a file: its drop stays WebKit's, and the page gets it as a drop of its own.
        driver.run('window.dropped = []')
        source.stop()
        link = DragSource(args.drag_source, 0, 1024 - 70, ['https://example.org/page'])
        sources.append(link)
        wait_until('the link source shows', lambda: 'ready' in link.lines, 30)
        drag(x, driver, link.centre, target)
        try:
            wait_until('the page gets the link drop', lambda: driver.run('return window.domDrops') > 0, 15)
        except AssertionError:
            pass
        time.sleep(0.5)
        check(driver.run('return window.domDrops') == 1 and dropped(driver) == [],
              f'a dragged link reaches the page as its own drop, no files-dropped: '
              f'{driver.run("return window.domDrops")} drops, {dropped(driver)}, source said {link.lines}')
    finally:
        for s in sources:
            s.stop()
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # The drag is the X server's own pointer input: a display of this test's own.
    sys.exit(run(test_drop_step, test_real_drop, isolated=True))
