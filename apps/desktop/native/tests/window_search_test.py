#!/usr/bin/env python3
"""Search in the product binary on the demo profile, typed on the X keyboard: / and a word show ranked hits
with the word marked and the count; a misspelt word is corrected; Enter moves into the results, and the
search view pages to its end through list_threads with every match once.
"""
import sys

from window_harness import ON_LIST, QUERY, check, demo_window, end, press, run, wait_until

FOUND = 'const e = document.querySelector(".query .found"); return e && e.textContent'
FIXED = 'const e = document.querySelector(".query .fix"); return e && e.textContent'
MARKED = 'return [...document.querySelectorAll(".list .row .pre mark")].map((e) => e.textContent.toLowerCase())'


def count(driver):
    text = driver.run(FOUND) or ''
    return int(text.split(' ')[0]) if text.endswith(' found.') and text.split(' ')[0].isdigit() else None


def type_query(x, driver, text):
    """Empties the query field and types `text` into it."""
    press(x, 'Control_L', 'a')
    press(x, 'BackSpace')
    wait_until('the query is empty', lambda: driver.run(QUERY) == '', 10)
    for ch in text:
        press(x, ch)
    wait_until(f'the query reads {text}', lambda: driver.run(QUERY) == text, 10)


def view_ids(driver, query):
    """Every thread id of the query's search view, page by page through list_threads."""
    ids, cursor = [], None
    for _ in range(1000):
        page = driver.call('list_threads', {'view': {'kind': 'search', 'query': query}, 'cursor': cursor,
                                            'limit': 50, 'accountId': None})
        assert page[0] == 'ok', page
        ids += [t['id'] for t in page[1]['items']]
        cursor = page[1]['nextCursor']
        if cursor is None:
            return ids
    raise AssertionError('the search view never ended')


def test_search(args, x, tmp):
    driver, pid, db = demo_window(args, x, tmp, 'search')
    try:
        wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)

        # / and a word: hits with the word marked, and their count.
        press(x, 'slash')
        wait_until('the query field opens', lambda: driver.run(QUERY) == '', 10)
        type_query(x, driver, 'invoice')
        try:
            wait_until('hits show', lambda: driver.run(MARKED) and (count(driver) or 0) > 0, 20)
            check(set(driver.run(MARKED)) == {'invoice'} and driver.run(FIXED) is None,
                  f'"invoice" shows {driver.run(FOUND)!r} with the word marked: {sorted(set(driver.run(MARKED)))}')
        except AssertionError:
            check(False, f'"invoice" shows marked hits: {driver.run(FOUND)!r}, {driver.run(MARKED)}')

        # A misspelt word finds the corrected one's hits, and says so.
        type_query(x, driver, 'invoise')
        try:
            wait_until('corrected hits show', lambda: driver.run(FIXED) and (count(driver) or 0) > 0, 20)
            check(driver.run(FIXED) == 'Showing results for invoice.' and set(driver.run(MARKED)) == {'invoice'},
                  f'"invoise" is corrected: {driver.run(FIXED)!r}, {driver.run(FOUND)!r}, marked {sorted(set(driver.run(MARKED)))}')
        except AssertionError:
            check(False, f'"invoise" is corrected: {driver.run(FIXED)!r}, {driver.run(FOUND)!r}')

        # A common word: Enter moves into the results; the search view pages to its end with each thread once.
        type_query(x, driver, 'the')
        wait_until('the count settles', lambda: (count(driver) or 0) > 50, 30)
        press(x, 'Return')
        wait_until('the list takes the keyboard', lambda: driver.run(ON_LIST), 10)
        check(driver.run(QUERY) == 'the', 'Enter moves into the results and keeps the query')
        ids = view_ids(driver, 'the')
        check(len(ids) > 50 and len(ids) == len(set(ids)),
              f'the search view pages to its end, {len(ids)} threads, each once (the page counted {count(driver)})')
        # The list counts what it has loaded of the view so far, never more than the view holds.
        check(0 < count(driver) <= len(ids), f'the count shown is within the view: {driver.run(FOUND)!r} of {len(ids)}')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # Keys are the X server's own input: a display of this test's own.
    sys.exit(run(test_search, isolated=True))
