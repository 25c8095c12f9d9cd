#!/usr/bin/env python3
"""The product binary on the demo profile: the synced sample mail in the page, the commands' answers.
"""
import argparse
import os
import sys
import time

from window_harness import (INBOX, alive, check, data_dir, end, launch, rows, run, thread_names, wait_for_rows, wait_until,
                            web_processes)


def test_demo_profile(args, x, tmp):
    """VORLANE_DEMO=1: the sample mail, synced by the engine, in the real page; the commands' answers."""
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, started, home = launch(args, tmp, 'demo', {'VORLANE_DEMO': '1'})
    try:
        # The page loads while the profile opens: the core's threads come with the end of setup.
        wait_until('the sync threads start', lambda: 'vl-sync-account' in thread_names(pid), 60)
        names = thread_names(pid)
        check('vl-sync' in names and 'vl-sync-account' in names, f'the sync threads run under their names: {sorted(set(names))}')
        subjects = wait_for_rows(driver)
        check(len(subjects) > 0, f'the page shows the synced demo threads ({len(subjects)} rows)')
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 10)
        wait_until('the splash\'s page closes with it', lambda: len(driver.pages()) == 1, 10)
        check(len(web_processes(pid)) == 1, f'one web process serves the app: {web_processes(pid)}')
        # The page opens on the people split: triage has sorted the rest of the inbox into the other splits.
        page = driver.call('list_threads', {'view': {'kind': 'split', 'id': 'people'}, 'cursor': None, 'limit': 5,
                                            'accountId': None})
        check(page[0] == 'ok' and len(page[1]['items']) == 5, f'list_threads answers a page: {str(page)[:200]}')
        items = page[1]['items']
        check(subjects[:5] == [i['subject'] or '(no subject)' for i in items],
              f'the rows are the people split, newest first: {subjects[:5]}')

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
        deadline = time.time() + 60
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
        done = driver.call('archive', {'threadIds': [items[0]['id']]})
        check(done[0] == 'ok' and done[1]['description'] == 'Archived.', f'archive answers its undo token: {done}')
        undone = driver.call('undo', {'token': done[1]['token']} if done[0] == 'ok' else {'token': ''})
        check(undone == ['ok', None], f'undo answers null: {undone}')
        err = driver.call('snooze', {'threadIds': [items[0]['id']], 'until': 1})
        check(err == ['err', 'invalid input: snooze time is in the past'], f'snooze in the past: {err}')
        woken = driver.call('woken_threads', {})
        check(woken == ['ok', []], f'woken_threads with nothing woken: {woken}')
        err = driver.call('block_sender', {'sender': 'nobody'})
        check(err == ['err', 'invalid input: bad sender nobody'], f'block_sender of a bare name: {err}')
        moved = driver.call('move_to_split', {'threadIds': [items[0]['id']], 'splitId': 'people'})
        check(moved[0] == 'ok' and moved[1]['description'] == 'Moved to People.'
              and moved[1]['token'].startswith('split-'), f'move_to_split answers its undo token: {moved}')
        undone = driver.call('undo', {'token': moved[1]['token']} if moved[0] == 'ok' else {'token': ''})
        check(undone == ['ok', None], f'a move between splits is undone: {undone}')
        err = driver.call('no_such_command', {})
        check(err == ['err', 'command no_such_command not found'], f'an unknown command is not registered: {err}')

        # Closing the window ends the process (about 2 s on an idle machine; every worker finishes its step in
        # progress first, and a busy machine takes what it takes).
        t0 = time.time()
        driver.request('DELETE', f'/session/{driver.session}/window', timeout=10)
        wait_until('the process ends when its window closes', lambda: not alive(pid), 120)
        print(f'     closing the window ended the process in {time.time() - t0:.1f} s', flush=True)
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_demo_profile))
