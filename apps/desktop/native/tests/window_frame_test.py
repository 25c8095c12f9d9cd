#!/usr/bin/env python3
"""The product binary's window frame: no title bar (the page reaches the top edge), the drag strip moves the
window and a double click on it maximises, the resize edges and the window buttons work.

No window manager runs under Xvfb: GTK then moves and resizes the window itself, and what it asks of a window
manager (maximise, iconify) shows as client messages to the root window. The pointer input needs a display
that no other test shares: the test starts an X server of its own.
"""
import argparse
import sys
import time

from window_harness import RootMessages, alive, check, end, launch, run, wait_until


def test_frame(args, x, tmp):
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, _ = launch(args, tmp, 'frame', {'VORLANE_DEMO': '1'})
    try:
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        wait_until('the page mounts', lambda: driver.run('return !!document.querySelector(".drag")'), 60)
        main = x.ids(pid)['main']
        check(x.decorations(main) == 0, f'main asks the window manager for no frame: {x.decorations(main)}')
        wx, wy, ww, wh = x.geometry(main)
        inner = driver.run('return [innerWidth, innerHeight]')
        check(inner == [1200, 800], f'the page is 1200x800: {inner}')
        side, vertical = ww - inner[0], wh - inner[1]
        check(side == vertical and side <= 20, f'no title bar: the frame takes {side} px across and {vertical} px down')
        border = side // 2
        top = driver.run('const e = document.elementFromPoint(600, 0); return e && !!e.closest("[data-vl-drag-region]")')
        check(top is True, 'the drag strip lies along the top edge of the page')

        # Pressing on the strip and moving the pointer moves the window by as much. (Xvfb's screen is 1280x1024:
        # the moves stay inside it, where the pointer can go.)
        sx, sy = wx + border + 600, wy + border + 12
        x.pointer(sx, sy)
        time.sleep(0.2)
        x.button(True)

        # The page's request reaches the shell a round trip after the press, later on a busy machine: the
        # pointer is nudged until the window follows it. The drag is measured from the press, so the window
        # then stands where the pointer's last place puts it, however late it began.
        def follows():
            x.pointer(sx - 3, sy + 4)
            time.sleep(0.05)
            return x.geometry(main)[:2] == (wx - 3, wy + 4)
        wait_until('the shell takes the pointer', follows, 60)
        for i in range(1, 11):
            x.pointer(sx - 3 * i, sy + 4 * i)
            time.sleep(0.05)
        time.sleep(0.5)
        x.pointer(sx - 30, sy + 40)
        x.button(False)
        try:
            wait_until('the window moves', lambda: x.geometry(main)[:2] == (wx - 30, wy + 40), 10)
            check(True, 'dragging the strip moves the window with the pointer')
        except AssertionError:
            check(False, f'dragging the strip moves the window with the pointer: {x.geometry(main)[:2]} from {(wx, wy)}')
        wx, wy, ww, wh = x.geometry(main)

        # The bottom-right corner of the frame resizes the window.
        cx, cy = wx + ww - 1, wy + wh - 1
        x.pointer(cx, cy)
        time.sleep(0.2)
        x.button(True)
        for i in range(1, 11):
            x.pointer(cx + 4 * i, cy + 2 * i)
            time.sleep(0.05)
        x.button(False)
        try:
            wait_until('the window grows', lambda: x.geometry(main)[2:] == (ww + 40, wh + 20), 10)
            check(True, 'the frame\'s corner resizes the window')
        except AssertionError:
            check(False, f'the frame\'s corner resizes the window: {x.geometry(main)[2:]} from {(ww, wh)}')
        wx, wy, ww, wh = x.geometry(main)

        messages = RootMessages(x)

        def asked(kind, *atoms):
            return any(w == main and t == kind and all(a in data for a in atoms) for w, t, data in messages.poll())

        # A click on the strip that is over before the page's drag request arrives starts no drag: a drag begun
        # then would hold the pointer and swallow the next click.
        sx, sy = wx + border + 600, wy + border + 12
        x.pointer(sx, sy)
        time.sleep(0.2)
        x.clicks(1)
        time.sleep(1.5)
        check(x.pointer_free(), 'a quick click on the strip leaves the pointer free')
        check(x.geometry(main)[:2] == (wx, wy), f'a quick click on the strip moves nothing: {x.geometry(main)[:2]}')

        # A double click on the strip asks to maximise.
        time.sleep(1.0)  # past the double-click time since the click above
        x.clicks(2)
        try:
            wait_until('a maximise request', lambda: asked('_NET_WM_STATE', '_NET_WM_STATE_MAXIMIZED_VERT',
                                                          '_NET_WM_STATE_MAXIMIZED_HORZ'), 10)
            check(True, 'a double click on the strip maximises the window')
        except AssertionError:
            check(False, f'a double click on the strip maximises the window: {messages.poll()}')

        # The window buttons over the page's top-left corner: minimise, maximise, then close.
        time.sleep(0.5)
        # 18 px buttons, 3 px apart, 6 px from the page's corner.
        bx, by = wx + border + 6 + 9, wy + border + 6 + 9
        messages.seen.clear()
        x.click(bx + 21, by)
        try:
            wait_until('an iconify request', lambda: asked('WM_CHANGE_STATE'), 10)
            check(True, 'the minimise button iconifies the window')
        except AssertionError:
            check(False, f'the minimise button iconifies the window: {messages.poll()}')
        messages.seen.clear()
        x.click(bx + 42, by)
        try:
            wait_until('a maximise request', lambda: asked('_NET_WM_STATE', '_NET_WM_STATE_MAXIMIZED_VERT'), 10)
            check(True, 'the maximise button maximises the window')
        except AssertionError:
            check(False, f'the maximise button maximises the window: {messages.poll()}')
        x.click(bx, by)
        try:
            wait_until('the process ends', lambda: not alive(pid), 10)
            check(True, 'the close button closes the window and ends the process')
        except AssertionError:
            check(False, 'the close button closes the window and ends the process')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_frame, isolated=True))
