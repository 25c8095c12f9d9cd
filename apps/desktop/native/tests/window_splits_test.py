#!/usr/bin/env python3
"""Splits in the product binary on the demo profile, typed on the X keyboard: V moves the focused thread to
another split (it leaves People, the store holds the move) and Z takes it back; g n makes a split from three
answers and g x deletes it again; a search goes to Gmail, and the palette makes a split of its query.

Then what triage learns, on a demo profile that lists only its newest mail: after five moves of one sender's
threads, that sender's mail new to the store lands where they went; mail like a new split's description lands
in it; and a search on Gmail brings in mail from beyond the list window, classified as it is stored.
"""
import sys
import time

from window_harness import (FOCUSED, ON_LIST, OVERLAY, QUERY, ROWS, TOAST, check, demo_window, end, press, rows, run,
                            settles, type_text, wait_until)

PEOPLE = {'kind': 'split', 'id': 'people'}
# Scrolls the list from top to end a half page at a time and answers every row drawn on the way: (label, mark).
LIST_SCAN = (
    'const done = arguments[arguments.length - 1]; const l = document.querySelector(".list"); const seen = [];'
    'const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));'
    '(async () => { for (let top = 0; ; top += l.clientHeight / 2) {'
    '  l.scrollTop = top; await frame();'
    '  for (const e of l.querySelectorAll(".row[aria-label]"))'
    '    seen.push([e.getAttribute("aria-label"), e.querySelector(".meta").textContent]);'
    '  if (top >= l.scrollHeight) break; }'
    '  l.scrollTop = 0; done(seen); })();')
FOUND = 'const e = document.querySelector(".query .found"); return e && e.textContent'
AT = 'const e = document.querySelector(".list .row.on"); return e && Number(e.id.slice(4))'
WHY = 'const e = document.querySelector(".why"); return e && e.textContent'
# The settings' "1 year" of "List mail back to": its middle in the page (scrolled into sight when asked) and
# whether it is pressed.
YEAR = ('const line = [...document.querySelectorAll(".line")].find((l) => l.firstChild.textContent === "List mail back to");'
        'const b = line && [...line.querySelectorAll("button")].find((e) => e.textContent === "1 year");'
        'if (!b) return null; if (arguments[0]) b.scrollIntoView({block: "center"}); const r = b.getBoundingClientRect();'
        'return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), b.getAttribute("aria-pressed")]')
BANK = 'statements@northgatebank.example'
AIRLINE = 'bookings@skylineair.example'
STUDIO = 'journal@fernstudio.example'


def decisions(db, thread):
    return rows(db, 'SELECT split_id, triage_reason, triage_confidence FROM messages WHERE thread_id = ?1 ORDER BY id',
                thread)


def moved_to(db, thread):
    """The decision of the thread's newest message from someone else, the message a move teaches triage with;
    the thread's other messages are decided again once the triage worker has learned from the move."""
    anchor = rows(db, 'SELECT m.split_id, m.triage_reason, m.triage_confidence FROM messages m '
                      'JOIN accounts a ON a.id = m.account_id WHERE m.thread_id = ?1 AND lower(m.from_email) != lower(a.email) '
                      'ORDER BY m.internal_date DESC, m.id DESC LIMIT 1', thread)
    return anchor[0] if anchor else None


def focus_row(x, driver, index, seconds=60):
    """Presses j or k until row `index()` has the focus; the index is asked again after each run of presses (the
    list may change meanwhile), and presses past the rows loaded so far are lost until more load. Answers the index."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        at, want = driver.run(AT), index()
        if at == want:
            return want
        for _ in range(abs(want - (at or 0)) or 1):
            press(x, 'j' if at is None or at < want else 'k')
        # The focus has settled once two looks a moment apart agree.
        settled = [driver.run(AT)]
        wait_until('the focus settles', lambda: settled.append(driver.run(AT)) or settled[-1] == settled[-2], 20)
    raise AssertionError(f'timed out: row {index()} has the focus (row {driver.run(AT)} has it)')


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
        moved = ('newsletters', 'You moved this to Newsletters.', 1.0)
        wait_until('the store holds the move', lambda: moved_to(db, thread) == moved, 20)
        check(True, f'the move reaches the store: {moved_to(db, thread)}')
        press(x, 'z')
        wait_until('the thread comes back', lambda: target in driver.run(ROWS), 10)
        check(settles('the store takes the move back', lambda: decisions(db, thread) == before, 20),
              'Z puts every message back as it was',
              lambda: f'Z puts every message back as it was: {decisions(db, thread)} against {before}')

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


def held(db):
    """{provider message id: internal date} of every message the store holds."""
    return dict(rows(db, 'SELECT provider_message_id, internal_date FROM messages'))


def arrived(db, sender, before):
    """(provider id, date, split, reason, confidence) of the sender's messages that are not in `before`, newest first."""
    got = rows(db, 'SELECT provider_message_id, internal_date, split_id, triage_reason, triage_confidence FROM messages '
               'WHERE from_email = ?1 ORDER BY internal_date DESC', sender)
    return [r for r in got if r[0] not in before]


def synced_back(db, setting):
    """Whether the sync has listed the window `setting` gives and is idle again."""
    window = rows(db, "SELECT value FROM settings WHERE key LIKE 'sync.listed_window.%'")
    state = rows(db, 'SELECT sync_state FROM accounts')
    return window == [(f'"{setting}"',)] and state == [('idle',)]


def test_learning_and_mail_new_to_the_store(args, x, tmp):
    # The demo lists 20 days: its first sync stores the newest 30 (its fixed first step) and nothing older.
    driver, pid, db = demo_window(args, x, tmp, 'learning', {'sync.list_days': 20})
    try:
        wait_until('the list holds the keyboard focus', lambda: driver.run(ON_LIST), 10)
        first = held(db)
        oldest = min(first.values())
        check(first and max(first.values()) - oldest <= 30 * 86_400_000,
              f'the store holds the newest 30 days only: {len(first)} messages')

        # Five V moves of the bank's threads to Receipts, from the search that lists them.
        press(x, 'slash')
        wait_until('the query field opens', lambda: driver.run(QUERY) == '', 10)
        type_text(x, 'statement')
        hits = driver.call('search', {'query': 'statement', 'limit': 50, 'accountId': None})[1]['hits']
        # The pass by meaning follows the query's keyword pass and appends after its hits: once it has, no later
        # answer moves the focus back to the first row.
        wait_until('the bank\'s threads are listed, then those like them', lambda: driver.run(QUERY) == 'statement'
                   and int((driver.run(FOUND) or '0').split()[0]) > len(hits), 30)
        press(x, 'Return')
        wait_until('the list takes the focus', lambda: driver.run(ON_LIST), 10)
        # Threads whose every message is the bank's: the move teaches triage about the bank and no one else.
        only_bank = {t for (t,) in rows(db, 'SELECT thread_id FROM messages GROUP BY thread_id '
                                            'HAVING count(*) = sum(from_email = ?1)', BANK)}
        targets = [(i, h['thread']['id']) for i, h in enumerate(hits) if h['thread']['id'] in only_bank][:5]
        check(len(targets) == 5, f'five threads of the bank alone are listed: {targets}')
        for index, thread in targets:
            focus_row(x, driver, lambda: index)
            check(driver.run(FOCUSED).startswith('Northgate Bank, '), f'the focused row is the bank\'s: {driver.run(FOCUSED)}')
            press(x, 'v')
            wait_until('the move picker opens', lambda: driver.run(OVERLAY) is not None, 10)
            type_text(x, 'rec')
            wait_until('the filter leaves Receipts first', lambda: driver.run(OVERLAY)[1][:1] == ['Move to Receipts'], 10)
            press(x, 'Return')
            wait_until('the picker closes', lambda: driver.run(OVERLAY) is None, 10)
            moved = ('receipts', 'You moved this to Receipts.', 1.0)
            wait_until(f'the store holds the move of thread {thread}', lambda: moved_to(db, thread) == moved, 20)
        senders = rows(db, 'SELECT moved_split FROM triage_senders WHERE email = ?1', BANK)
        examples = rows(db, "SELECT count(*) FROM triage_examples WHERE source = 'move' AND split_id = 'receipts'")
        check(senders == [('receipts',)] and examples == [(5,)],
              f'five moves are five examples and the bank\'s moved split: {senders}, {examples}')

        # g n: Travel, described in one sentence whose words the airline's bookings use.
        press(x, 'g')
        press(x, 'n')
        wait_until('the name prompt opens', lambda: driver.run(OVERLAY) is not None, 10)
        type_text(x, 'Travel')
        press(x, 'Return')
        type_text(x, 'Your Skyline Air flight booking.')
        press(x, 'Return')
        press(x, 'Return')
        wait_until('the split is made', lambda: 'travel' in splits(driver), 20)
        check(splits(driver)['travel']['description'] == 'Your Skyline Air flight booking.',
              f'Travel keeps its description: {splits(driver)["travel"]}')

        # Ctrl+Shift+G: Gmail finds the studio's journal back past the list window; what the store lacked
        # is stored, classified, and listed "On Gmail".
        press(x, 'Escape')
        wait_until('the search closes', lambda: driver.run(QUERY) is None, 10)
        press(x, 'slash')
        wait_until('the query field opens', lambda: driver.run(QUERY) == '', 10)
        type_text(x, 'studio')
        wait_until('the query reads studio', lambda: driver.run(QUERY) == 'studio', 10)
        before = held(db)
        press(x, 'Control_L', 'Shift_L', 'g')
        wait_until('Gmail answers', lambda: 'Gmail found' in (driver.run(TOAST) or ''), 60)
        found = arrived(db, STUDIO, before)
        older = [m for m in found if m[1] < oldest]
        check(older and all(m[2] and m[3] and m[4] is not None for m in older),
              f'Gmail\'s journal issues from past the window are stored and classified: {len(older)} of {len(found)}, '
              f'oldest {older[-1] if older else None}')
        if older:
            subject = rows(db, 'SELECT subject FROM messages WHERE provider_message_id = ?1', older[-1][0])[0][0]
            shown = lambda: any(label.startswith(f'Fern Studio Journal, {subject}, ') and mark == 'On Gmail'
                                for label, mark in driver.run_async(LIST_SCAN))
            check(settles('the oldest is drawn in the list', shown, 20), f'the oldest, {subject!r}, is listed "On Gmail"')

        # The list window widens to a year: the next sync brings in the rest of the mailbox, decided as it is
        # stored. The bank's next statement follows the moves; the airline's bookings match Travel.
        press(x, 'Escape')
        wait_until('the search closes', lambda: driver.run(QUERY) is None, 10)
        # In the settings (Ctrl+,), "List mail back to" 1 year is clicked, which asks for a sync.
        press(x, 'Control_L', 'comma')
        wait_until('the settings open', lambda: driver.run(YEAR, False) is not None, 10)
        # The sections above it fill in as their answers arrive: the button is clicked once it holds still.
        spot = [None]

        def still():
            now = driver.run(YEAR, True)[:2]
            held, spot[0] = spot[0] == now, now
            return held
        wait_until('the "1 year" button holds still', still, 20)
        left, top = spot[0]
        wx, wy, ww, _ = x.geometry(x.ids(pid)['main'])
        border = (ww - driver.run('return innerWidth')) // 2
        x.click(wx + border + left, wy + border + top)
        wait_until('"1 year" is chosen', lambda: driver.run(YEAR, False)[2] == 'true', 30)
        press(x, 'Escape')
        wait_until('the sync lists the year', lambda: synced_back(db, 'newer_than:365d'), 240)
        statements = arrived(db, BANK, first)
        check(statements and statements[0][1] < oldest
              and statements[0][2:4] == ('receipts', 'You moved mail from this sender to Receipts.')
              and abs(statements[0][4] - 0.99) < 1e-6,
              f'the bank\'s next statement new to the store is in Receipts: {statements[:1]}')
        check(all(m[2:4] == statements[0][2:4] for m in statements),
              f'and so is every statement the sync brought: {len(statements)}, {[m for m in statements if m[2:4] != statements[0][2:4]][:3]}')
        # 4 shows Receipts: the statement's thread is there, and opened it says why.
        press(x, '4')
        receipts = {'kind': 'split', 'id': 'receipts'}
        listed = lambda: [t['id'] for t in driver.call('list_threads', {'view': receipts, 'cursor': None, 'limit': 500,
                                                                        'accountId': None})[1]['items']]
        thread = rows(db, 'SELECT thread_id FROM messages WHERE provider_message_id = ?1', statements[0][0])[0][0]
        wait_until('Receipts is shown', lambda: driver.run(
            'const t = document.querySelector(".tab[aria-selected=true]"); return t && t.firstChild.textContent')
            == 'Receipts' and driver.run(AT) == 0, 10)
        check(thread in listed(), f'the statement\'s thread {thread} is listed under Receipts')
        if thread in listed():
            index = focus_row(x, driver, lambda: listed().index(thread))
            check(listed()[index] == thread and driver.run(FOCUSED).startswith('Northgate Bank, '),
                  f'the focused row is the statement\'s: {driver.run(FOCUSED)}')
            press(x, 'Return')
            settles('"Why here:" shows', lambda: driver.run(WHY) is not None, 20)
            check(driver.run(WHY) == 'Why here: You moved mail from this sender to Receipts.',
                  f'opened, it says why it is there: {driver.run(WHY)!r}')
        bookings = arrived(db, AIRLINE, first)
        check(bookings and all(m[2:4] == ('travel', 'Matches the description of Travel.') and m[4] >= 0.35 for m in bookings),
              f'the airline\'s bookings new to the store match Travel\'s description: {len(bookings)}, '
              f'{[m for m in bookings if m[2] != "travel"][:3]}, scores {sorted(round(m[4], 3) for m in bookings)[:3]}')
        travel = rows(db, "SELECT DISTINCT from_email FROM messages WHERE split_id = 'travel'")
        check(travel == [(AIRLINE,)], f'and no other mail is like it: {travel}')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_move_and_splits, test_learning_and_mail_new_to_the_store, isolated=True))
