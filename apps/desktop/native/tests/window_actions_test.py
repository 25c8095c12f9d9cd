#!/usr/bin/env python3
"""Mailbox actions in the product binary on the demo profile, typed on the X keyboard: archived rows leave the
list at once, an undo made before the outbox worker ran sends nothing, a kept archive goes out and stays
through a sync and a restart; the palette and a picker by keyboard alone.
"""
import argparse
import os
import sys
import time

from window_harness import (alive, check, data_dir, end, home_env, idle, last_sync, launch, launch_in, press, rows,
                            run, status, wait_for_rows, wait_until)

# The worker drains every 500 ms: now and then its cycle falls between an archive and its undo, and the
# archive rightly goes out. Such a pair is typed again; a page or core that never gets the undo in first fails.
TRIES = 8

PEOPLE = {'kind': 'split', 'id': 'people'}
# Rows by their accessible names (sender, subject, date): subjects alone repeat in the sample mail.
ROWS = 'return [...document.querySelectorAll(".list .row[aria-label]")].map((e) => e.getAttribute("aria-label"))'
SELECTED = 'return [...document.querySelectorAll(".list .row.sel")].map((e) => e.getAttribute("aria-label"))'
FOCUSED = 'const e = document.querySelector(".list .row.on"); return e && e.getAttribute("aria-label")'
ON_LIST = 'return document.activeElement === document.querySelector(".list")'
# The open overlay: [its name, the titles of its rows], or null.
OVERLAY = ('const d = document.querySelector(".field-host:not(.off) .pal");'
           'return d && [d.getAttribute("aria-label"), [...d.querySelectorAll(".res .title")].map((e) => e.textContent)]')
# What the list shows of the watched rows at the first frame after E, and when Z arrives (before the page
# handles it): the rows must be gone from the first of these on.
WATCH = '''
window.__vlWatched = arguments[0];
window.__vlSeen = [];
const present = () => [...document.querySelectorAll(".list .row[aria-label]")]
  .map((e) => e.getAttribute("aria-label")).filter((s) => window.__vlWatched.includes(s));
window.addEventListener("keydown", (e) => {
  if (e.key === "e") requestAnimationFrame(() => window.__vlSeen.push(["the frame after e", present()]));
  if (e.key === "z") window.__vlSeen.push(["z arriving", present()]);
}, true);
'''



def in_list(ids):
    return ','.join(str(int(i)) for i in ids)


def inbox_messages(db, ids):
    """The messages of threads `ids` that carry INBOX in the store."""
    return {m for (m,) in rows(db, 'SELECT l.message_id FROM message_labels l JOIN messages m ON m.id = l.message_id '
                                   f"WHERE l.label_id = 'INBOX' AND m.thread_id IN ({in_list(ids)})")}


def outbox_since(db, mark, ids):
    """(op_key, state) of the outbox rows of threads `ids` made after row `mark`."""
    keys = ','.join(f"'thread:{int(i)}'" for i in ids)
    return sorted(rows(db, f'SELECT op_key, state FROM outbox WHERE id > ?1 AND op_key IN ({keys})', mark))


def last_outbox_id(db):
    return rows(db, 'SELECT coalesce(max(id), 0) FROM outbox')[0][0]


def focused_id(driver):
    """The thread id of the focused row: the core's list of the view at the row's index."""
    index = driver.run('return Number(document.querySelector(".list .row.on").id.slice(4))')
    page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': index + 1, 'accountId': None})
    return page[1]['items'][index]['id']


def select_top_three(driver, x, want):
    """k up to the top row, then x j x j x; answers whether exactly `want` are selected."""
    # An undo typed right after its action can see the action's own list refresh land before the undo's:
    # the focus then stays on the row below the restored ones.
    for _ in range(10):
        if driver.run(FOCUSED) == want[0]:
            break
        press(x, 'k')
        time.sleep(0.2)
    for key in ('x', 'j', 'x', 'j', 'x'):
        press(x, key)
    try:
        wait_until('three rows are selected', lambda: driver.run(SELECTED) == want, 10)
        return True
    except AssertionError:
        print(f'     selected: {driver.run(SELECTED)}, focused: {driver.run(FOCUSED)!r}', flush=True)
        return False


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
        # No window manager runs: the X focus is the window under the pointer.
        wx, wy, ww, wh = x.geometry(x.ids(pid)['main'])
        x.pointer(wx + ww // 2, wy + wh // 2)
        wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)
        driver.run(WATCH, chosen)

        # E and Z typed back to back: the rows leave at once and come back, and the undo reaches the core
        # before the worker, so the queued archive is cancelled and nothing goes out.
        clean, gone_at_once = None, []
        for attempt in range(1, TRIES + 1):
            if not select_top_three(driver, x, chosen):
                check(False, f'x j x j x selects the top three rows: {driver.run(SELECTED)}')
                break
            mark = last_outbox_id(db)
            driver.run('window.__vlSeen = []')
            press(x, 'e', pause=0)
            press(x, 'z', pause=0)
            wait_until('the rows come back', lambda: driver.run(ROWS)[:3] == chosen, 30)
            seen = driver.run('return window.__vlSeen')
            gone_at_once.append(bool(seen) and seen[0][1] == [])
            if not gone_at_once[-1]:
                print(f'     after E: {seen}', flush=True)
            wait_until('the undo reaches the store', lambda: inbox_messages(db, ids) == inbox_before, 30)
            wait_until('the outbox settles', lambda: status(driver)['outboxPending'] == 0, 30)
            queued = outbox_since(db, mark, ids)
            if queued == sorted((f'thread:{i}', 'cancelled') for i in ids):
                clean = attempt
                break
            print(f'     try {attempt}: the worker ran between E and Z: {queued}', flush=True)
        check(gone_at_once and all(gone_at_once), f'E takes the three rows out of the list at once: {gone_at_once}')
        check(clean is not None, f'Z before the worker ran cancels the queued archive: nothing is sent (try {clean})')
        check(inbox_messages(db, ids) == inbox_before and driver.run(ROWS)[:3] == chosen,
              'after Z the threads are in the inbox again, in the store and in the list')

        # E kept: it goes out, and the server's state read back by a sync agrees.
        check(select_top_three(driver, x, chosen), 'x j x j x selects them again')
        mark = last_outbox_id(db)
        press(x, 'e')
        wait_until('the rows leave', lambda: not set(chosen) & set(driver.run(ROWS)), 10)
        toast = driver.run('const t = document.querySelector(".toast"); return t && t.innerText')
        check(toast is not None and 'Archived.' in toast and 'Z' in toast, f'the toast says Archived. with Z: {toast!r}')
        try:
            wait_until('the archive goes out', lambda: outbox_since(db, mark, ids) == sorted(
                (f'thread:{i}', 'done') for i in ids) and status(driver)['outboxPending'] == 0, 30)
            check(True, 'the kept archive is sent: one done outbox row per thread, nothing pending')
        except AssertionError:
            check(False, f'the kept archive is sent: {outbox_since(db, mark, ids)}, {status(driver)["outboxPending"]} pending')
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
        try:
            wait_until('Archive ranks first', lambda: driver.run(OVERLAY)[1][:1] == ['Archive'], 10)
            check(True, 'Ctrl+K, then "ar": Archive is the first row')
        except AssertionError:
            check(False, f'Ctrl+K, then "ar": Archive is the first row: {driver.run(OVERLAY)}')
        press(x, 'Escape')
        wait_until('the palette closes', lambda: driver.run(OVERLAY) is None, 10)
        check(driver.run(ON_LIST) and driver.run(ROWS) == shown,
              'Escape closes it, the focus is on the list again, and nothing ran')

        # A picker by keyboard alone: h, an arrow and Enter snooze the focused thread; Z brings it back.
        target = driver.run(FOCUSED)
        tid = focused_id(driver)
        snoozed = lambda: rows(db, 'SELECT snoozed_until FROM threads WHERE id = ?1', tid)[0][0] is not None
        press(x, 'h')
        wait_until('the snooze picker opens', lambda: driver.run(OVERLAY) is not None, 10)
        picker = driver.run(OVERLAY)
        check(picker[0] == 'Snooze until' and len(picker[1]) > 1, f'h opens "Snooze until" with its presets: {picker}')
        press(x, 'Down')
        press(x, 'Return')
        wait_until('the thread leaves the list', lambda: target not in driver.run(ROWS), 10)
        try:
            wait_until('the store holds the snooze', snoozed, 20)
            check(driver.run(OVERLAY) is None, f'Down and Enter snooze {target!r}: it leaves the inbox')
        except AssertionError:
            check(False, f'Down and Enter snooze {target!r} in the store')
        press(x, 'z')
        wait_until('the thread comes back', lambda: target in driver.run(ROWS), 10)
        try:
            wait_until('the store drops the snooze', lambda: not snoozed(), 20)
            check(driver.run(ON_LIST), 'Z brings it back, in the list and in the store')
        except AssertionError:
            check(False, 'Z takes the snooze back in the store')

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
        time.sleep(2)  # a few worker cycles: what the worker would send again, it sends now
        after = rows(db, 'SELECT id, state, attempts, updated_at FROM outbox ORDER BY id')
        check(after == outbox and status(driver)['outboxPending'] == 0,
              f'after a restart nothing is sent again: the outbox is unchanged ({len(outbox)} rows), nothing pending')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # Keys are the X server's own input: a display of this test's own.
    sys.exit(run(test_actions_undo_outbox_palette, isolated=True))
