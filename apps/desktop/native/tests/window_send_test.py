#!/usr/bin/env python3
"""A send whose answer is lost, in the product binary signed in to the fake Google (fake_google_server), with a
real Secret Service. Run inside a session bus of its own whose keyring is unlocked (the CTest wrapper starts it).

The account signs in from the settings sheet; C writes a message, whose draft copy reaches Google; then
Google carries out the send and closes the connection before answering. Ctrl+Enter sends exactly one
message: the send is looked up by its Message-ID in the sent mail and found, "Sent." shows, and the draft
copy is gone.
"""
import argparse
import json
import os
import sys

from window_harness import TOAST, check, data_dir, end, launch, press, rows, settles, type_text, wait_until
from window_signin_test import FakeGoogle, run_with_fake_google, sign_in

SUBJECT = 'Minutes for Friday'
COMPOSER = 'return document.querySelector("form.compose") !== null'
SAVED = 'const e = document.querySelector(".compose .saved:not(.off)"); return e ? e.textContent : null'
ACTIVE = 'const e = document.activeElement; return e && (e.id || e.getAttribute("aria-label"))'


def write_message(driver, x, db, google):
    press(x, 'c')
    wait_until('the composer opens', lambda: driver.run(COMPOSER), 10)
    wait_until('the cursor is in To', lambda: driver.run(ACTIVE) == 'c-to', 10)
    type_text(x, 'ada@example.com')
    press(x, 'Tab')
    wait_until('the cursor is in Subject', lambda: driver.run(ACTIVE) == 'c-subject', 10)
    type_text(x, SUBJECT)
    press(x, 'Tab')
    wait_until('the cursor is in the message', lambda: driver.run(ACTIVE) == 'Message', 10)
    type_text(x, 'see you at ten')
    wait_until('the draft saves', lambda: driver.run(SAVED) == 'Draft saved.', 20)
    copied = lambda: rows(db, 'SELECT provider_draft_id FROM drafts WHERE subject = ?1', SUBJECT) not in ([], [(None,)])
    settles('the draft copy reaches Google', lambda: copied() and google.ask('drafts') == '1', 60)
    check(google.ask('drafts') == '1', 'Google holds one copy of the draft')


def test_lost_send_answer(args, x, tmp):
    google = FakeGoogle(args.fake_google)
    env = {'VORLANE_GOOGLE_BASE': google.origin, 'VORLANE_GOOGLE_CLIENT_ID': 'fake-client',
           'VORLANE_GOOGLE_CLIENT_SECRET': 'fake-secret'}
    product = argparse.Namespace(binary=args.real, driver=args.driver)
    try:
        driver, pid, _, home = launch(product, tmp, 'send', env)
        db = os.path.join(data_dir(home), 'vorlane.sqlite')
        try:
            sign_in(driver, home, google)
            write_message(driver, x, db, google)
            check(google.ask('lose POST messages/send') == 'ok', 'Google will lose the answer to the send')
            press(x, 'Control_L', 'Return')
            wait_until('the composer closes', lambda: not driver.run(COMPOSER), 10)
            # Ten seconds of undo, the send, its lost answer, the lookup: each step waits for the one before.
            settles('"Sent." shows', lambda: 'Sent.' in (driver.run(TOAST) or ''), 120)
            toast = driver.run(TOAST)
            check('Sent.' in (toast or ''), f'the toast says Sent.: {toast!r}')
            [(message_id,)] = rows(db, "SELECT rfc_message_id FROM outbox WHERE kind = 'send'")
            requests = json.loads(google.ask('requests'))
            check(requests.count('POST messages/send') == 1, f'the send reached Google once: {requests}')
            check(any(r.startswith('GET messages?') and 'rfc822msgid' in r for r in requests),
                  'the lost answer led to the lookup by Message-ID')
            sent = json.loads(google.ask('sent'))
            check(sent.count(message_id) == 1, f'exactly one message in Sent: {sent}')
            check(rows(db, "SELECT state FROM outbox WHERE kind = 'send'") == [('done',)], 'the send is done')
            settles('the draft copy goes', lambda: google.ask('drafts') == '0', 60)
            check(google.ask('drafts') == '0', 'the draft copy is gone from Google')
        finally:
            driver.stop()
            end(pid)
    finally:
        google.stop()


if __name__ == '__main__':
    sys.exit(run_with_fake_google(test_lost_send_answer))
