#!/usr/bin/env python3
"""The fixture shell: the splash, calls and events through the bridge while main is hidden, the refusals,
the reveal by the timer, links, and SIGTERM.
"""
import os
import signal
import sys
import time

from window_harness import alive, check, end, launch, run, wait_until, web_processes


def test_timer_reveal_calls_and_refusals(args, x, tmp):
    driver, pid, started, home = launch(args, tmp, 'timer')
    try:
        wins = x.windows(pid)
        check(x.shown(pid) == {'splash'}, f'at start only the splash shows: {wins}')
        check(len(web_processes(pid)) == 1, f'the splash and main share one web process: {web_processes(pid)}')
        # GTK draws the frame (no title bar): the page's 1200x800 plus a border as wide on every side.
        splash_size = wins.get('splash', (0, 0, 0))[1:]
        frame = splash_size[0] - 1200
        check(frame == splash_size[1] - 800 and 0 <= frame <= 20, f'the splash is 1200x800 in its frame: {wins}')
        check(x.decorations(x.ids(pid).get('splash', 0)) == 0, 'the splash asks the window manager for no frame')
        check(x.min_sizes(pid).get('splash') == (720, 480), f'the splash keeps at least 720x480: {x.min_sizes(pid)}')
        check(driver.run('return document.visibilityState') == 'hidden', 'the main page loads hidden')
        # The splash's page shares main's web process but not its content: no bridge, and the same policy.
        pages = driver.pages()
        check(len(pages) == 2, f'the splash and main pages are open: {pages}')
        driver.switch(pages[1])
        seen = driver.run('let ev; try { ev = eval("\'ran\'"); } catch (e) { ev = "refused"; }'
                          'return [location.pathname, typeof window.__VL_SHELL__,'
                          ' typeof (window.webkit && window.webkit.messageHandlers.vorlane), ev];')
        check(seen == ['/splash.html', 'undefined', 'undefined', 'refused'],
              f'the splash page has no bridge and its policy refuses eval: {seen}')
        driver.switch(pages[0])
        seen = driver.run('let ev; try { ev = eval("\'ran\'"); } catch (e) { ev = "refused"; }'
                          'return [typeof window.__VL_SHELL__, ev];')
        check(seen == ['object', 'refused'], f'the main page has the bridge and its policy refuses eval: {seen}')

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
        wait_until('the timer reveals main', lambda: x.shown(pid) == {'main'}, 60)
        revealed = time.time() - started
        # The timer counts from the end of setup, so never sooner than ten seconds after the start; how much
        # later a loaded machine gets there is not the shell's doing.
        check(revealed >= 9.5, f'main shows 10 s after setup without app_ready ({revealed:.1f} s)')
        check(driver.call('reveals') == ['ok', ['timer']], f'the timer revealed main: {driver.call("reveals")}')
        wins = x.windows(pid)
        check('splash' not in wins, f'the splash window is gone: {wins}')
        wait_until('the splash\'s page closes with it', lambda: driver.pages() == pages[:1], 10)
        check(len(web_processes(pid)) == 1, f'main keeps the shared web process: {web_processes(pid)}')
        check(wins['main'][1:] == splash_size, f'main has the splash\'s size: {wins}')
        check(driver.run('return [innerWidth, innerHeight]') == [1200, 800], 'main\'s page is 1200x800')
        check(x.min_sizes(pid).get('main') == (720, 480), f'main keeps at least 720x480: {x.min_sizes(pid)}')
        check(driver.run('return document.visibilityState') == 'visible', 'the main page is visible')
        # Another program brought forward since: a later reveal must not raise main over it.
        cover = x.cover()
        wait_until('the cover is on top', lambda: x.stacking()[-1] == cover, 10)
        check(driver.call('app_ready') == ['ok', None], 'app_ready after the timer answers null')
        check(driver.call('reveals') == ['ok', ['timer', 'app_ready']], f'and changes nothing: {driver.call("reveals")}')
        order = x.stacking()
        check(order.index(cover) > order.index(x.ids(pid)['main']), 'nor raises main over the window on top')
        x.uncover(cover)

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

        # SIGTERM ends the process after waiting about 2 s for a core that would take ten minutes to stop:
        # that it ends at all shows the wait was cut; how soon after a loaded machine gets there is not judged.
        check(driver.call('hold_shutdown', {'ms': 600_000}) == ['ok', None], 'a core is made slow to stop')
        t0 = time.time()
        os.kill(pid, signal.SIGTERM)
        wait_until('the process ends on SIGTERM without the core', lambda: not alive(pid), 120)
        took = time.time() - t0
        check(took >= 1.8, f'SIGTERM ends the process after waiting 2 s for the cores ({took:.1f} s)')
    finally:
        driver.stop()
        end(pid)


def test_calls_wait_for_the_profile(args, x, tmp):
    """The main page loads while the profile opens; its calls wait for the shell instead of failing."""
    gate = os.path.join(tmp, 'setup-gate')
    driver, pid, _, _ = launch(args, tmp, 'gate', {'VL_TEST_SETUP_GATE': gate})
    try:
        wait_until('the main page loads while the profile is held closed',
                   lambda: driver.run('return document.readyState') == 'complete', 60)
        check(x.shown(pid) == {'splash'}, 'the splash shows while the profile opens')
        check(driver.call('no_such_command') == ['err', 'command no_such_command not found'],
              'an unknown command is refused at once, shell or not')
        driver.run('window.__held = []; const s = window.__VL_SHELL__;'
                   'for (const v of [1, 2, 3]) s.call("echo", {value: v}).then((r) => window.__held.push(r));')
        check(driver.run('return window.__held') == [], 'no call is answered before the profile is open')
        open(gate, 'w').close()
        wait_until('the held calls are answered', lambda: len(driver.run('return window.__held')) == 3, 60)
        check(sorted(driver.run('return window.__held')) == [1, 2, 3], 'the held calls run once the shell serves')
        check(driver.call('echo', {'value': 4}) == ['ok', 4], 'later calls run at once')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_timer_reveal_calls_and_refusals, test_calls_wait_for_the_profile))
