#!/usr/bin/env python3
"""Writing and sending in the product binary on the demo profile, typed on the X keyboard: C opens a composer,
the draft saves itself and reaches the sample server as one draft copy; Ctrl+Enter then Z takes the send back
with the composer as it was; Ctrl+Enter again sends exactly one message after ten seconds, the draft copy is
removed, and the next sync shows the message in Sent.
"""
import sys
import time

from window_harness import TOAST, check, demo_window, end, idle, last_sync, press, rows, run, type_text, wait_until

SUBJECT = 'Quarterly figures'
BODY = 'see you at ten'
TO = 'ada@example.com'
COMPOSER = 'return document.querySelector("form.compose") !== null'
FIELDS = ('const v = (s) => { const e = document.querySelector(s); return e && e.value; };'
          'return [v("#c-to"), v("#c-subject"), v("textarea[aria-label=Message]")]')
SAVED = 'const e = document.querySelector(".compose .saved:not(.off)"); return e ? e.textContent : null'
ACTIVE = 'const e = document.activeElement; return e && (e.id || e.getAttribute("aria-label"))'


def drafts(db):
    return rows(db, 'SELECT id, state, provider_draft_id FROM drafts WHERE subject = ?1', SUBJECT)


def outbox_of(db, kind):
    return rows(db, 'SELECT state FROM outbox WHERE kind = ?1 ORDER BY id', kind)


def sent_copies(db):
    return rows(db, "SELECT m.id FROM messages m JOIN message_labels l ON l.message_id = m.id "
                    "WHERE l.label_id = 'SENT' AND m.subject = ?1", SUBJECT)


def test_compose_send_undo(args, x, tmp):
    driver, pid, db = demo_window(args, x, tmp, 'compose')
    try:

        # C: a composer with the cursor in To; Tab moves on to Subject, then to the message.
        press(x, 'c')
        wait_until('the composer opens', lambda: driver.run(COMPOSER), 10)
        wait_until('the cursor is in To', lambda: driver.run(ACTIVE) == 'c-to', 10)
        type_text(x, TO)
        press(x, 'Tab')
        wait_until('the cursor is in Subject', lambda: driver.run(ACTIVE) == 'c-subject', 10)
        type_text(x, SUBJECT)
        press(x, 'Tab')
        wait_until('the cursor is in the message', lambda: driver.run(ACTIVE) == 'Message', 10)
        type_text(x, BODY)
        wait_until('the draft saves', lambda: driver.run(SAVED) == 'Draft saved.', 20)
        check(driver.run(FIELDS) == [TO, SUBJECT, BODY], f'what was typed is in the fields: {driver.run(FIELDS)}')
        try:
            wait_until('the draft copy reaches the server',
                       lambda: len(drafts(db)) == 1 and drafts(db)[0][2] is not None
                       and outbox_of(db, 'draft_upsert') and all(s == 'done' for (s,) in outbox_of(db, 'draft_upsert')), 30)
            check(True, 'the draft is saved and the sample server holds one copy of it')
        except AssertionError:
            check(False, f'the draft copy reaches the server: {drafts(db)}, upserts {outbox_of(db, "draft_upsert")}')
        draft_id, _, copy_id = drafts(db)[0]

        # Ctrl+Enter, then Z within the ten seconds: nothing goes out, the composer is back as it was.
        press(x, 'Control_L', 'Return')
        wait_until('the composer closes', lambda: not driver.run(COMPOSER), 10)
        toast = driver.run(TOAST)
        check(toast is not None and 'Sending.' in toast, f'the toast says Sending.: {toast!r}')
        press(x, 'z')
        wait_until('the composer comes back', lambda: driver.run(COMPOSER), 10)
        check(driver.run(FIELDS) == [TO, SUBJECT, BODY], f'Z brings the composer back untouched: {driver.run(FIELDS)}')
        toast = driver.run(TOAST)
        check(toast is not None and 'Not sent.' in toast, f'the toast says Not sent.: {toast!r}')
        check(outbox_of(db, 'send') == [('cancelled',)] and drafts(db)[0][1] == 'editing',
              f'the queued send is cancelled and the draft is editable: {outbox_of(db, "send")}, {drafts(db)}')

        # Ctrl+Enter again, kept: after ten seconds exactly one message goes out and the copy is removed.
        sent_at = time.time()
        press(x, 'Control_L', 'Return')
        wait_until('the composer closes', lambda: not driver.run(COMPOSER), 10)
        try:
            wait_until('the send goes out', lambda: outbox_of(db, 'send')[-1:] == [('done',)], 40)
            check(time.time() - sent_at >= 9.5, f'it left after the ten seconds ({time.time() - sent_at:.1f} s)')
        except AssertionError:
            check(False, f'the send goes out: {outbox_of(db, "send")}')
        try:
            wait_until('the draft and its copy are removed', lambda: drafts(db) == [], 30)
            check(outbox_of(db, 'draft_delete')[-1:] == [('done',)],
                  f'the draft copy {copy_id} is deleted on the server and the draft row goes')
        except AssertionError:
            check(False, f'the draft {draft_id} and its copy are removed: {drafts(db)}, {outbox_of(db, "draft_delete")}')
        before = last_sync(driver)
        check(driver.call('sync_now') == ['ok', None], 'sync_now answers')
        wait_until('the sync finishes', lambda: idle(driver, before), 120)
        try:
            wait_until('the message is in Sent', lambda: len(sent_copies(db)) >= 1, 30)
            check(len(sent_copies(db)) == 1, f'exactly one message went out and is in Sent: {sent_copies(db)}')
        except AssertionError:
            check(False, 'the sent message is in Sent after the next sync')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    # Keys are the X server's own input: a display of this test's own.
    sys.exit(run(test_compose_send_undo, isolated=True))
