#!/usr/bin/env python3
"""Splits in the product binary on the demo profile, typed on the X keyboard: V moves the focused thread to
another split (it leaves People, the store holds the move) and Z takes it back; g n makes a split from three
answers and g x deletes it again; a search goes to Gmail, and the palette makes a split of its query.
"""
import sys

from window_harness import check, demo_window, end, press, rows, run, type_text, wait_until

PEOPLE = {'kind': 'split', 'id': 'people'}
ROWS = 'return [...document.querySelectorAll(".list .row[aria-label]")].map((e) => e.getAttribute("aria-label"))'
FOCUSED = 'const e = document.querySelector(".list .row.on"); return e && e.getAttribute("aria-label")'
ON_LIST = 'return document.activeElement === document.querySelector(".list")'
OVERLAY = ('const d = document.querySelector(".field-host:not(.off) .pal");'
           'return d && [d.getAttribute("aria-label"), [...d.querySelectorAll(".res .title")].map((e) => e.textContent)]')
QUERY = 'const e = document.querySelector(".query input"); return e && e.value'
TOAST = 'const t = document.querySelector(".toast"); return t && t.innerText'


def decisions(db, thread):
    return rows(db, 'SELECT split_id, triage_reason, triage_confidence FROM messages WHERE thread_id = ?1 ORDER BY id',
                thread)


def splits(driver):
    answer = driver.call('list_splits', {})
    return {s['id']: s for s in answer[1]} if answer[0] == 'ok' else {}


def test_move_and_splits(args, x, tmp):
    driver, pid, db = demo_window(args, x, tmp, 'splits')
    try:
        wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)

        # V, "newsl" and Enter: the focused thread leaves People; the store holds the move; Z takes it back.
        target = driver.run(FOCUSED)
        index = driver.run('return Number(document.querySelector(".list .row.on").id.slice(4))')
        page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': index + 1, 'accountId': None})
        thread = page[1]['items'][index]['id']
        before = decisions(db, thread)
        press(x, 'v')
        wait_until('the move picker opens', lambda: driver.run(OVERLAY) is not None, 10)
        picker = driver.run(OVERLAY)
        check(picker[1][:2] == ['Move to People', 'Move to Notifications'] and len(picker[1]) == 6,
              f'v opens the move picker with every split in order: {picker}')
        type_text(x, 'newsl')
        wait_until('the filter leaves Newsletters first', lambda: driver.run(OVERLAY)[1][:1] == ['Move to Newsletters'], 10)
        press(x, 'Return')
        wait_until('the thread leaves People', lambda: target not in driver.run(ROWS), 10)
        moved = [('newsletters', 'You moved this to Newsletters.', 1.0)] * len(before)
        wait_until('the store holds the move', lambda: decisions(db, thread) == moved, 20)
        check(True, f'the move reaches the store: {decisions(db, thread)}')
        press(x, 'z')
        wait_until('the thread comes back', lambda: target in driver.run(ROWS), 10)
        try:
            wait_until('the store takes the move back', lambda: decisions(db, thread) == before, 20)
            check(True, 'Z puts every message back as it was')
        except AssertionError:
            check(False, f'Z puts every message back as it was: {decisions(db, thread)} against {before}')

        # g n: name, sentence, no search; the new split is shown and listed.
        press(x, 'g')
        press(x, 'n')
        wait_until('the name prompt opens', lambda: driver.run(OVERLAY) is not None, 10)
        type_text(x, 'Travel')
        press(x, 'Return')
        type_text(x, 'Trips and flights')
        press(x, 'Return')
        press(x, 'Return')
        wait_until('the split is made', lambda: 'travel' in splits(driver), 20)
        made = splits(driver)['travel']
        check(made['name'] == 'Travel' and made['description'] == 'Trips and flights' and made['query'] is None
              and not made['builtin'], f'g n makes the split from its answers: {made}')
        wait_until('"Created." shows', lambda: 'Created.' in (driver.run(TOAST) or ''), 10)

        # g x on it: Delete Travel; it is gone and People is shown.
        press(x, 'g')
        press(x, 'x')
        wait_until('the delete picker opens', lambda: driver.run(OVERLAY) is not None, 10)
        picker = driver.run(OVERLAY)
        check(picker[1] == ['Delete Travel', 'Keep it'], f'g x asks first: {picker}')
        press(x, 'Return')
        wait_until('the split is gone', lambda: 'travel' not in splits(driver), 20)
        wait_until('"Deleted." shows', lambda: 'Deleted.' in (driver.run(TOAST) or ''), 10)
        check(len(splits(driver)) == 6, 'g x deletes it; the six built-in splits stay')

        # A search on Gmail and a split made from the query, both answered by the shell.
        press(x, 'slash')
        wait_until('the query field opens', lambda: driver.run(QUERY) == '', 10)
        type_text(x, 'invoice')
        wait_until('the query reads invoice', lambda: driver.run(QUERY) == 'invoice', 10)
        press(x, 'Control_L', 'Shift_L', 'g')
        wait_until('Gmail answers', lambda: 'Gmail found' in (driver.run(TOAST) or ''), 30)
        remote = driver.call('search_server', {'query': 'invoice', 'limit': 50})
        check(remote[0] == 'ok' and remote[1]['fromServer'] and remote[1]['hits']
              and all(h['remote'] for h in remote[1]['hits'])
              and f"Gmail found {len(remote[1]['hits'])}." in driver.run(TOAST),
              f'Ctrl+Shift+G searches Gmail: {driver.run(TOAST)!r}, {len(remote[1]["hits"]) if remote[0] == "ok" else remote}')
        press(x, 'Control_L', 'k')
        wait_until('the palette opens', lambda: driver.run(OVERLAY) is not None, 10)
        check(driver.run(OVERLAY)[1][:1] == ['Make this a split'], f'the palette offers the query as a split first: {driver.run(OVERLAY)[1][:3]}')
        press(x, 'Return')
        type_text(x, 'Bills')
        press(x, 'Return')
        wait_until('the split is made', lambda: 'bills' in splits(driver), 20)
        made = splits(driver)['bills']
        check(made['query'] == 'invoice' and made['description'] is None, f'"Make this a split" keeps the query: {made}')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_move_and_splits, isolated=True))
