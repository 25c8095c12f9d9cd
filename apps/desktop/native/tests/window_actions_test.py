#!/usr/bin/env python3
"""Mailbox actions in the product binary on the demo profile, typed on the X keyboard: archived rows leave the
list at once, an undo made before the outbox worker ran sends nothing, a kept archive goes out (the mock's
own mailbox shows it) and stays through a sync; a restart sends nothing again; the palette and the snooze,
label and move pickers by keyboard alone.
"""
import argparse
import os
import sys
import time

from window_harness import (FOCUSED, ON_LIST, OVERLAY, ROWS, SELECTED, TOAST, WATCH, alive, check, data_dir, end, focus_up_to,
                            home_env, idle, in_list, inbox_messages, last_sync, launch, launch_in, pointer_on_main,
                            press, rows, run, select_top_three, settles, status, type_text, wait_for_rows,
                            wait_until)

# The worker drains every 500 ms: now and then its cycle falls between an archive and its undo, and the
# archive rightly goes out. Such a pair is typed again; a page or core that never gets the undo in first fails.
PEOPLE = {'kind': 'split', 'id': 'people'}


def outbox_since(db, mark, ids, columns='op_key, state'):
    """The `columns` of the outbox rows of threads `ids` made after row `mark`, sorted."""
    keys = ','.join(f"'thread:{int(i)}'" for i in ids)
    return sorted(rows(db, f'SELECT {columns} FROM outbox WHERE id > ?1 AND op_key IN ({keys})', mark))


def message_ids_of(db, ids):
    """The Message-IDs (without brackets) of the messages of threads `ids`."""
    return [r.strip('<>') for (r,) in rows(db, 'SELECT rfc_message_id FROM messages WHERE thread_id IN '
                                               f'({in_list(ids)}) AND rfc_message_id IS NOT NULL')]


def server_threads(driver, query):
    """The thread ids of the provider's answer to `query`."""
    answer = driver.call('search_server', {'query': query, 'limit': 10})
    assert answer[0] == 'ok', answer
    return {hit['thread']['id'] for hit in answer[1]['hits']}


def last_outbox_id(db):
    return rows(db, 'SELECT coalesce(max(id), 0) FROM outbox')[0][0]


def open_picker(x, driver, key):
    """Presses `key` and answers the overlay it opens."""
    press(x, key)
    wait_until(f'{key} opens a picker', lambda: driver.run(OVERLAY) is not None, 10)
    return driver.run(OVERLAY)


def closed_on_list(driver):
    """Whether the open picker closes and the list holds the keyboard focus (before any other key)."""
    if settles('the picker closes with the focus on the list',
               lambda: driver.run(OVERLAY) is None and driver.run(ON_LIST), 10):
        return True
    active = driver.run('const e = document.activeElement; return e && e.outerHTML.slice(0, 120)')
    print(f'     overlay: {driver.run(OVERLAY)}, focus: {active!r}', flush=True)
    return False


def focused_id(driver):
    """The thread id of the focused row: the core's list of the view at the row's index."""
    index = driver.run('return Number(document.querySelector(".list .row.on").id.slice(4))')
    page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': index + 1, 'accountId': None})
    return page[1]['items'][index]['id']


def test_actions_undo_outbox_palette(args, x, tmp):
    args = argparse.Namespace(binary=args.real, driver=args.driver)
    driver, pid, _, home = launch(args, tmp, 'actions', {'VORLANE_DEMO': '1'})
    db = os.path.join(data_dir(home), 'demo.sqlite')
    try:
        wait_until('main shows', lambda: x.shown(pid) == {'main'}, 60)
        wait_for_rows(driver)
        wait_until('the first sync finishes', lambda: idle(driver), 120)
        # The list opens on the inbox's first split; its rows are the core's, in order.
        names = driver.run(ROWS)
        page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': 3, 'accountId': None})
        items = page[1]['items'] if page[0] == 'ok' else []
        chosen = names[:3]
        ids = [t['id'] for t in items]
        inbox_before = inbox_messages(db, ids)
        check(len(items) == 3 and all(n.startswith(f"{t['senderName']}, {t['subject']}, ") for n, t in zip(chosen, items))
              and len(set(names)) == len(names) and inbox_before,
              f'the top three rows are the core\'s, each shown once, in the inbox: {chosen}, {str(page)[:200]}')
        pointer_on_main(x, pid)
        wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)
        driver.run(WATCH, chosen)

        # E and Z typed back to back: the rows leave at once and come back. The outbox takes a change as soon
        # as it is written, so the undo either cancels the queued archive or sends its inverse after it:
        # either way nothing fails and the provider ends with the threads in its inbox.
        check(select_top_three(driver, x, chosen), f'x j x j x selects the top three rows: {driver.run(SELECTED)}')
        mark = last_outbox_id(db)
        in_inbox = lambda: {m: bool(server_threads(driver, f'in:inbox rfc822msgid:{m}')) for m in message_ids_of(db, ids)}
        server_before = in_inbox()
        driver.run('window.__vlSeen = []')
        press(x, 'e', pause=0)
        press(x, 'z', pause=0)
        # The keys reach the page some time after they are sent (long on a busy machine): until both have,
        # the rows are still there and prove nothing.
        wait_until('the page sees E and Z', lambda: len(driver.run('return window.__vlSeen') or []) >= 2, 30)
        wait_until('the rows come back', lambda: driver.run(ROWS)[:3] == chosen, 30)
        seen = driver.run('return window.__vlSeen')
        check(bool(seen) and seen[0][1] == [], f'E takes the three rows out of the list at once: {seen}')
        wait_until('the undo reaches the store', lambda: inbox_messages(db, ids) == inbox_before, 30)
        wait_until('the outbox settles', lambda: status(driver)['outboxPending'] == 0, 30)
        queued = outbox_since(db, mark, ids)
        check(queued and {state for _, state in queued} <= {'cancelled', 'done'},
              f'the archive and its undo end cancelled or sent, none failed: {queued}')
        server_after = in_inbox()
        check(any(server_before.values()) and server_after == server_before,
              f'the provider\'s inbox holds the same messages as before E: {server_before} then {server_after}')
        check(inbox_messages(db, ids) == inbox_before and driver.run(ROWS)[:3] == chosen,
              'after Z the threads are in the inbox again, in the store and in the list')

        # E kept: it goes out, the mock's own mailbox no longer has the threads in its inbox, and a sync
        # of it agrees.
        check(select_top_three(driver, x, chosen), 'x j x j x selects them again')
        mark = last_outbox_id(db)
        pressed = time.time() * 1000
        press(x, 'e')
        wait_until('the rows leave', lambda: not set(chosen) & set(driver.run(ROWS)), 10)
        toast = driver.run(TOAST)
        check(toast is not None and 'Archived.' in toast and 'Z' in toast, f'the toast says Archived. with Z: {toast!r}')
        check(settles('the archive goes out', lambda: outbox_since(db, mark, ids) == sorted(
                  (f'thread:{i}', 'done') for i in ids) and status(driver)['outboxPending'] == 0, 30),
              'the kept archive is sent: one done outbox row per thread, nothing pending',
              lambda: f'the kept archive is sent: {outbox_since(db, mark, ids)}, {status(driver)["outboxPending"]} pending')
        # A done row's updated_at is when the worker's pass that took it began; seen done is when the test
        # read it so (polling every 100 ms or so).
        seen = time.time() * 1000 - pressed
        taken = max(u for (u,) in outbox_since(db, mark, ids, 'updated_at')) - pressed
        print(f'     E to the outbox rows done: taken at {taken:.0f} ms (updated_at), seen done at {seen:.0f} ms',
              flush=True)
        # The worker's decision, not the clock's: each row went out on its first attempt, nothing was retried.
        tries = outbox_since(db, mark, ids, 'attempts, last_error')
        check(tries == [(1, None)] * len(ids), f'the archive went out on the first attempt of each row: {tries}')
        # The mock answers the Gmail search (Ctrl+Shift+G's command) itself: each message is found by its
        # Message-ID, and no longer with in:inbox.
        message_ids = message_ids_of(db, ids)
        found = {(query, m): server_threads(driver, f'{query}rfc822msgid:{m}')
                 for m in message_ids for query in ('', 'in:inbox ')}
        archived = len(message_ids) >= len(ids) and all(
            found[('', m)] and found[('', m)] <= set(ids) and not found[('in:inbox ', m)] for m in message_ids)
        check(archived, f'the mock holds the {len(message_ids)} messages, none in its inbox' + ('' if archived else f': {found}'))
        check(inbox_messages(db, ids) == set(), 'the threads\' messages lost INBOX in the store')
        before = last_sync(driver)
        check(driver.call('sync_now') == ['ok', None], 'sync_now answers')
        wait_until('the sync finishes', lambda: idle(driver, before), 120)
        check(inbox_messages(db, ids) == set() and not set(chosen) & set(driver.run(ROWS)),
              'after a sync they are still archived, in the store and in the list')

        # The palette: Ctrl+K, "ar" ranks Archive first, Escape gives the focus back to the list.
        shown = driver.run(ROWS)
        press(x, 'Control_L', 'k')
        wait_until('the palette opens', lambda: driver.run(OVERLAY) is not None, 10)
        press(x, 'a')
        press(x, 'r')
        check(settles('Archive ranks first', lambda: driver.run(OVERLAY)[1][:1] == ['Archive'], 10),
              'Ctrl+K, then "ar": Archive is the first row',
              lambda: f'Ctrl+K, then "ar": Archive is the first row: {driver.run(OVERLAY)}')
        # Under Xvfb the display's OpenGL is a software one: the backdrop is the still line drawing, no frames.
        renderer = driver.run('return window.__VL_SHELL__.glRenderer')
        backdrop = driver.run('return window.__vlBackdrop')
        check(isinstance(renderer, str) and backdrop['webgl'] is False and backdrop['running'] is False
              and driver.run('return !!document.querySelector(".field-host.field canvas.field-lines")'),
              f'on the software renderer "{renderer}" the palette draws the still lines: {backdrop}')
        press(x, 'Escape')
        wait_until('the palette closes', lambda: driver.run(OVERLAY) is None, 10)
        check(driver.run(ON_LIST) and driver.run(ROWS) == shown,
              'Escape closes it, the focus is on the list again, and nothing ran')

        # The pickers by keyboard alone; each gives the focus back to the list as it closes.
        # h, an arrow and Enter snooze the focused thread; Z brings it back.
        target = driver.run(FOCUSED)
        tid = focused_id(driver)
        snoozed = lambda: rows(db, 'SELECT snoozed_until FROM threads WHERE id = ?1', tid)[0][0] is not None
        picker = open_picker(x, driver, 'h')
        check(picker[0] == 'Snooze until' and len(picker[1]) > 1, f'h opens "Snooze until" with its presets: {picker}')
        press(x, 'Down')
        press(x, 'Return')
        wait_until('the thread leaves the list', lambda: target not in driver.run(ROWS), 10)
        check(closed_on_list(driver), 'the snooze picker closes with the focus on the list')
        check(settles('the store holds the snooze', snoozed, 20), f'Down and Enter snooze {target!r}: it leaves the inbox',
              lambda: f'Down and Enter snooze {target!r} in the store')
        press(x, 'z')
        wait_until('the thread comes back', lambda: target in driver.run(ROWS), 10)
        try:
            wait_until('the store drops the snooze', lambda: not snoozed(), 20)
            check(driver.run(ON_LIST), 'Z brings it back, in the list and in the store')
        except AssertionError:
            check(False, 'Z takes the snooze back in the store')

        # l, a few letters of a user label the thread lacks, Enter: the thread's messages carry it.
        check(focus_up_to(driver, x, target), f'k puts the focus on {target!r} again')
        held = {label for (label,) in rows(db, 'SELECT DISTINCT l.label_id FROM message_labels l JOIN messages m '
                                               'ON m.id = l.message_id WHERE m.thread_id = ?1', tid)}
        label = next(l for l in driver.call('list_labels')[1] if l['kind'] == 'user' and l['id'] not in held)
        labelled = lambda: rows(db, 'SELECT count(*) FROM messages m WHERE m.thread_id = ?1 AND NOT EXISTS (SELECT 1 '
                                    'FROM message_labels l WHERE l.message_id = m.id AND l.label_id = ?2)',
                                tid, label['id'])[0][0] == 0
        picker = open_picker(x, driver, 'l')
        check(picker[0] == 'Add label' and label['name'] in picker[1], f'l opens "Add label" with the labels: {picker}')
        type_text(x, label['name'][:3].lower())
        if not settles(f'{label["name"]} ranks first', lambda: driver.run(OVERLAY)[1][:1] == [label['name']], 10):
            check(False, f'typing "{label["name"][:3].lower()}" ranks {label["name"]} first: {driver.run(OVERLAY)}')
        press(x, 'Return')
        check(closed_on_list(driver), 'the label picker closes with the focus on the list')
        check(settles('the store holds the label', labelled, 20) and
              settles('the toast says Labelled.', lambda: 'Labelled.' in (driver.run(TOAST) or ''), 10),
              f'Enter labels {target!r} {label["name"]}: in the store, and the toast says Labelled.',
              lambda: f'Enter labels {target!r} {label["name"]} ({label["id"]}): {labelled()}, {driver.run(TOAST)!r}')

        # v, Down, Enter: the thread moves to the second split of the picker, out of People.
        picker = open_picker(x, driver, 'v')
        splits = {f'Move to {s["name"]}': s['id'] for s in driver.call('list_splits')[1]}
        check(picker[0] == 'Move to split' and picker[1] == list(splits),
              f'v opens "Move to split" with the splits in order: {picker}')
        press(x, 'Down')
        press(x, 'Return')
        check(closed_on_list(driver), 'the move picker closes with the focus on the list')
        moved = lambda: rows(db, 'SELECT split_id FROM threads WHERE id = ?1', tid)[0][0]
        check(settles('the store moves the thread', lambda: moved() == splits[picker[1][1]], 20) and
              settles('the thread leaves People', lambda: target not in driver.run(ROWS), 10),
              f'Down and Enter move {target!r} to {picker[1][1]!r}, out of the People list',
              lambda: f'Down and Enter move {target!r} to {picker[1][1]!r}: the store has {moved()!r}')

        # A restart sends nothing again: the outbox is as it was, and stays so once the restart's sync is done.
        wait_until('the outbox settles', lambda: status(driver)['outboxPending'] == 0, 30)
        outbox = rows(db, 'SELECT id, state, attempts, updated_at FROM outbox ORDER BY id')
        synced = last_sync(driver)
        driver.request('DELETE', f'/session/{driver.session}/window', timeout=10)
        wait_until('the process ends when its window closes', lambda: not alive(pid), 30)
        driver.stop()
        driver, pid, _ = launch_in(args, home, home_env(home, {'VORLANE_DEMO': '1'}))
        wait_for_rows(driver)
        wait_until('the restart\'s sync finishes', lambda: idle(driver, synced), 120)
        # A change made now is sent after whatever the restarted worker would send again.
        last = outbox[-1][0] if outbox else 0
        page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': 1, 'accountId': None})
        check(driver.call('archive', {'threadIds': [page[1]['items'][0]['id']]})[0] == 'ok', 'a change after the restart')
        sent = lambda: [r[0] for r in rows(db, 'SELECT state FROM outbox WHERE id > ?1', last)]
        wait_until('the change after the restart is sent', lambda: sent() and set(sent()) == {'done'}, 60)
        after = rows(db, 'SELECT id, state, attempts, updated_at FROM outbox WHERE id <= ?1 ORDER BY id', last)
        check(after == outbox and status(driver)['outboxPending'] == 0,
              f'after a restart nothing is sent again: the outbox is unchanged ({len(outbox)} rows), nothing pending')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # Keys are the X server's own input: a display of this test's own.
    sys.exit(run(test_actions_undo_outbox_palette, isolated=True))
