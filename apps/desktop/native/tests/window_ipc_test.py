#!/usr/bin/env python3
"""The bridge under abuse (NULs in names, deep arguments, thousands of calls, navigations off the app), the
policy on every response, and the message frame of the product binary: its links and its keys.
"""
import argparse
import os
import sys
import threading
import time

from window_harness import check, end, launch, press, run, wait_for_rows, wait_until


def task_count(pid):
    try:
        return len(os.listdir(f'/proc/{pid}/task'))
    except OSError:
        return 0


def test_bridge_limits(args, x, tmp):
    driver, pid, _, _ = launch(args, tmp, 'limits')
    try:
        # Names and URLs are compared whole: a NUL does not cut them short.
        err = driver.call('get_setting\u0000junk', {'key': 'density'})
        check(err[0] == 'err' and 'not found' in err[1], f'a name with a NUL after a real one is not found: {err}')
        r = driver.run_async('const done = arguments[1]; window.__VL_SHELL__.openUrl(arguments[0])'
                             '.then(() => done("opened"), (e) => done("refused: " + e));',
                             'https://example.org/\u0000.sh')
        check(r.startswith('refused'), f'a URL with a NUL is refused: {r}')

        # An argument nested far too deep is an argument error, and the process lives on.
        # (The bridge writes the arguments with JSON.stringify: the test hands it the text instead.)
        err = driver.run_async(
            'const done = arguments[0]; const n = 60000;'
            'const text = "{\\"value\\":" + "[".repeat(n) + "]".repeat(n) + "}";'
            'const stringify = JSON.stringify; JSON.stringify = () => text;'
            'const call = window.__VL_SHELL__.call("echo", {}); JSON.stringify = stringify;'
            'call.then((v) => done(["ok", typeof v]), (e) => done(["err", e]));')
        check(err[0] == 'err' and 'invalid args' in err[1] and 'nested deeper than' in err[1],
              f'a value nested 60,000 deep is refused as invalid args: {str(err)[:200]}')
        check(driver.call('echo', {'value': [[[1]]]}) == ['ok', [[[1]]]], 'the process still answers')

        # Thousands of calls in flight run on a bounded pool: the rest wait in its queue.
        base = task_count(pid)
        peak = [base]
        sampling = [True]

        def sample():
            while sampling[0]:
                peak[0] = max(peak[0], task_count(pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            got = driver.request('POST', f'/session/{driver.session}/execute/async', {'script': (
                'const done = arguments[0]; const s = window.__VL_SHELL__; const calls = [];'
                'for (let i = 0; i < 3000; i++) calls.push(s.call("slow", {ms: 30 + (i % 7)}));'
                'Promise.all(calls).then((v) => done(v.reduce((a, b) => a + b, 0)), (e) => done("failed: " + e));'),
                'args': []}, timeout=300)
        finally:
            sampling[0] = False
            sampler.join()
        want = sum(30 + (i % 7) for i in range(3000))
        check(got == want, f'3,000 calls in flight are all answered: {got} (want {want})')
        workers = max(4, 2 * len(os.sched_getaffinity(0)))
        check(peak[0] - base <= workers + 16,
              f'they run on at most {workers} workers: {peak[0] - base} threads more than the {base} before')

        # The policy comes with every response of the app's scheme, not only with the pages.
        policies = driver.run_async(
            'const done = arguments[0];'
            'Promise.all(["/", "/app.js", "/frame.js"].map((p) => fetch(p).then((r) => '
            '  r.headers.get("content-security-policy")))).then(done, (e) => done("failed: " + e));')
        check(isinstance(policies, list) and policies[0] and "script-src 'self'" in policies[0]
              and all(p == policies[0] for p in policies), f'every response carries the policy: {policies}')

        # The main frame goes nowhere but the app's origin: about:blank is refused, and a main document that
        # reaches about:srcdoc all the same (the policy cannot tell it from a frame's) is replaced by the page.
        driver.run('window.stayed = true; setTimeout(() => { location.href = "about:blank"; }, 10);')
        time.sleep(1.5)
        check(driver.url().startswith('vorlane://app/') and driver.run('return window.stayed === true'),
              f'about:blank is refused and the page stays: {driver.url()}')
        driver.run('setTimeout(() => { location.href = "about:srcdoc"; }, 10);')
        time.sleep(0.5)
        try:
            wait_until('the page comes back', lambda: driver.url().startswith('vorlane://app/') and
                       driver.run('return typeof window.__VL_SHELL__') == 'object', 15)
            check(driver.call('echo', {'value': 1}) == ['ok', 1], 'the page is back with its bridge')
        except AssertionError as e:
            check(False, f'{e}: {driver.url()}')
    finally:
        driver.stop()
        end(pid)


def message_point(driver, x, pid, selector):
    """The screen point of the start of `selector`'s first box inside the message frame."""
    left, top = driver.run(
        'const f = document.querySelector("iframe.mail"); const e = f.contentDocument.querySelector(arguments[0]);'
        'e.scrollIntoView({block: "center"});'
        'const a = f.getBoundingClientRect(), b = e.getClientRects()[0];'
        'return [Math.round(a.left + b.left + Math.min(8, b.width / 2)), Math.round(a.top + b.top + b.height / 2)];',
        selector)
    wx, wy, ww, _ = x.geometry(x.ids(pid)['main'])
    border = (ww - driver.run('return innerWidth')) // 2
    return wx + border + left, wy + border + top


def opened_urls(home):
    try:
        with open(os.path.join(home, 'opened')) as f:
            return f.read().split()
    except OSError:
        return []


def test_message_links_and_keys(args, x, tmp):
    """A message's document runs no script, and WebKit then runs none of the page's listeners on it: the
    shell's navigation policy takes its links, and the keys typed in it reach the page through the shell."""
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, home = launch(args, tmp, 'message', {'VORLANE_DEMO': '1'})
    try:
        subjects = wait_for_rows(driver)
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        check(len(subjects) >= 3, f'the demo lists threads: {len(subjects)}')
        el = driver.request('POST', f'/session/{driver.session}/element', {'using': 'css selector', 'value': '#row-0'})
        driver.request('POST', f'/session/{driver.session}/element/{next(iter(el.values()))}/click', {})
        shown = lambda: driver.run('const a = document.querySelector("article.read");'
                                   'return a && a.getAttribute("aria-label");')
        wait_until('the first thread opens', lambda: shown() == subjects[0], 20)
        wait_until('its message shows', lambda: driver.run(
            'const f = document.querySelector("iframe.mail"); const d = f && f.contentDocument;'
            'return !!(d && d.querySelector(".vl-col"));'), 20)
        # Links as mail carries them, put into the message's own document.
        driver.run(
            'const d = document.querySelector("iframe.mail").contentDocument; const p = d.createElement("p");'
            'p.innerHTML = "<span id=t>Some text of the message.</span><br><a id=web href=\\"HTTPS://example.org/from-mail?a=1\\">web</a>'
            ' <a id=mail href=\\"mailto:someone@example.org\\">mail</a> <a id=rel href=\\"other.html\\">relative</a>'
            ' <a id=hash href=\\"#top\\">hash</a> <a id=tel href=\\"tel:+4912345\\">tel</a>";'
            'd.querySelector(".vl-col").prepend(p);')
        frame_state = lambda: driver.run(
            'const d = document.querySelector("iframe.mail").contentDocument;'
            'return [d.URL, !!d.getElementById("web"), location.href];')

        for anchor, url in (('#web', 'https://example.org/from-mail?a=1'), ('#mail', 'mailto:someone@example.org')):
            x.click(*message_point(driver, x, pid, anchor))
            try:
                wait_until(f'{url} reaches the opener', lambda: url in opened_urls(home), 15)
                check(True, f'a click on {anchor} in a message hands {url} to the opener')
            except AssertionError:
                check(False, f'a click on {anchor} in a message hands {url} to the opener: {opened_urls(home)}')
            state = frame_state()
            check(state[0] == 'about:srcdoc' and state[1], f'and the message stays in its frame: {state}')

        # A click whose link is decided after the page moved the focus out of the message (a re-render
        # while sync runs did that) still reaches the opener: where the click fell tells the frame.
        driver.run('const b = document.createElement("button"); b.id = "thief"; b.style.position = "fixed";'
                   'b.style.left = "-100px"; document.body.append(b);'
                   'window.addEventListener("blur", () => setTimeout(() => b.focus(), 0));')
        driver.run('const d = document.querySelector("iframe.mail").contentDocument;'
                   'd.getElementById("web").href = "https://example.org/after-refocus";')
        x.pointer(*message_point(driver, x, pid, '#web'))
        driver.run('document.getElementById("thief").focus();')
        time.sleep(0.1)
        x.button(True)
        time.sleep(0.4)  # the page has taken the focus back by the time the button comes up
        focus = driver.run('const a = document.activeElement; return a && (a.id || a.tagName)')
        x.button(False)
        try:
            wait_until('the link reaches the opener', lambda: 'https://example.org/after-refocus' in opened_urls(home), 15)
            check(focus == 'thief', f'the page holds the focus when the button comes up: {focus!r}')
            check(True, 'a message link clicked while the page holds the focus reaches the opener')
        except AssertionError:
            check(False, f'a message link clicked while the page holds the focus ({focus!r}) reaches the opener')
        driver.run('document.getElementById("thief").remove();')

        before = opened_urls(home)
        for anchor in ('#rel', '#hash', '#tel'):
            x.click(*message_point(driver, x, pid, anchor))
            # The clicks are handled in order: once the web link clicked after this one has reached the
            # opener, whatever this click would have done is done.
            x.click(*message_point(driver, x, pid, '#web'))
            wait_until('the web link after it reaches the opener', lambda: len(opened_urls(home)) == len(before) + 1, 15)
            state = frame_state()
            check(state[0] == 'about:srcdoc' and state[1] and state[2].startswith('vorlane://app/index.html'),
                  f'a click on {anchor} in a message does nothing: {state}')
            check(opened_urls(home)[len(before):] == ['https://example.org/after-refocus'],
                  f'and opens nothing: {opened_urls(home)[len(before):]}')
            before = opened_urls(home)

        # Keys typed with the focus inside the message reach the commands: j shows the next thread, once.
        x.click(*message_point(driver, x, pid, '#t'))
        wait_until('the message holds the focus',
                   lambda: driver.run('return document.activeElement === document.querySelector("iframe.mail")'), 5)
        press(x, 'j')
        try:
            wait_until('j shows the next thread', lambda: shown() == subjects[1], 10)
            # Keys are handled in order: a second j would come before this k, which then would not reach
            # the first thread.
            press(x, 'k')
            wait_until('k shows the first thread again', lambda: shown() == subjects[0], 10)
            check(True, f'j pressed inside a message shows the next thread, once: {shown()!r}')
        except AssertionError:
            check(False, f'j pressed inside a message shows the next thread: {shown()!r}, want {subjects[1]!r}')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # Clicks and keys are the X server's own input: a display of this test's own.
    sys.exit(run(test_bridge_limits, test_message_links_and_keys, isolated=True))
