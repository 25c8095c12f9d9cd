#!/usr/bin/env python3
"""Attaching files in the product binary, signed in at the fake Google (fake_google_server) with a real Secret
Service; run inside a session bus of its own whose keyring is unlocked (the CTest wrapper starts it). Keys and
the drag are the X server's own input: a display of this test's own.

Script in the page that names a file by its path is refused and the file never reaches Google; a file chosen
in the shell's file chooser (Ctrl+Shift+A, answered on the X keyboard) and a file dragged onto the window from
another process attach, and the message sent goes out with both.
"""
import argparse
import json
import os
import sys

from window_drop_test import DragSource, drag, file_uri
from window_harness import check, data_dir, end, launch, pointer_on_main, polls, press, rows, type_text, wait_until
from window_signin_test import FakeGoogle, run_with_fake_google, sign_in

SECRET = 'SECRET-c0ffee-never-sent'
CHOSEN = 'CHOSEN-chooser-content'
DROPPED = 'DROPPED-drag-content'
FILES = 'return [...document.querySelectorAll(".compose .files > span")].map((e) => e.textContent)'
COMPOSER = 'return document.querySelector("form.compose") !== null'


def write(home, name, text):
    path = os.path.join(home, name)
    with open(path, 'w') as f:
        f.write(text + '\n')
    return path


def uploads(google, sent_only=False):
    """The raw messages that reached Google, drafts and sent mail, or only what was sent."""
    return [raw for (request, raw) in json.loads(google.ask('uploads')) if not sent_only or 'messages/send' in request]


def test_attach(args, x, tmp):
    google = FakeGoogle(args.fake_google)
    env = {'VORLANE_GOOGLE_BASE': google.origin, 'VORLANE_GOOGLE_CLIENT_ID': 'fake-client',
           'VORLANE_GOOGLE_CLIENT_SECRET': 'fake-secret'}
    product = argparse.Namespace(binary=args.real, driver=args.driver)
    sources = []
    try:
        driver, pid, _, home = launch(product, tmp, 'attach', env)
        try:
            sign_in(driver, home, google)
            db = os.path.join(data_dir(home), 'vorlane.sqlite')
            secret = write(home, 'id_ed25519.txt', SECRET)

            # Script in the page: a draft to anyone, then a file named by its path.
            draft = {'id': None, 'accountId': None, 'threadId': None, 'inReplyTo': None,
                     'to': [{'name': None, 'email': 'eve@example.org'}], 'cc': [], 'bcc': [],
                     'subject': 'Keys', 'bodyText': 'here', 'bodyHtml': None}
            saved = driver.call('save_draft', {'draft': draft})
            check(saved[0] == 'ok', f'the page saves a draft: {saved}')
            draft_id = saved[1]['id']
            for path in (secret, '/etc/passwd', f'file://{secret}'):
                got = driver.call('attach_file', {'draftId': draft_id, 'path': path})
                check(got == ['err', 'invalid input: not a file you chose'], f'attach_file({path!r}) is refused: {got}')
            check(rows(db, 'SELECT attachments_json FROM drafts WHERE id = ?1', draft_id) == [('[]',)],
                  'and the draft holds no file')
            # Its draft copy goes up without the file, and so does the message once sent.
            wait_until('the draft copy reaches Google', lambda: any('Subject: Keys' in u for u in uploads(google)), 60)
            check(driver.call('send', {'draftId': draft_id, 'sendAt': None})[0] == 'ok', 'the page sends it')
            wait_until('the send reaches Google',
                       lambda: rows(db, "SELECT state FROM outbox WHERE kind = 'send'") == [('done',)], 60)
            check(not any(SECRET in u for u in uploads(google)),
                  f'the file named by path never reaches Google ({len(uploads(google))} uploads)')

            # Ctrl+Shift+A in a composer: the shell's own chooser, answered with a path typed on the keyboard.
            chosen = write(home, 'chosen notes.txt', CHOSEN)
            dropped = write(home, 'dropped.txt', DROPPED)
            # No window manager: the X focus follows the pointer.
            pointer_on_main(x, pid)
            press(x, 'c')
            wait_until('the composer opens', lambda: driver.run(COMPOSER), 10)
            type_text(x, 'ann@example.com')
            press(x, 'Tab')
            type_text(x, 'Files')
            press(x, 'Control_L', 'Shift_L', 'a')
            wait_until('the file chooser shows', lambda: 'chooser' in x.shown(pid), 30)
            cx, cy, cw, ch = x.geometry(x.ids(pid)['chooser'])
            x.pointer(cx + cw // 2, cy + ch // 2)
            press(x, 'Control_L', 'l')
            type_text(x, chosen)
            # The location entry takes Return only once it has completed what was typed: until the chooser
            # closes, Return is pressed again (a retry, not a limit: the last wait is as long as any).
            closed = lambda: 'chooser' not in x.shown(pid)
            for _ in range(10):
                press(x, 'Return')
                if polls(closed, 3):
                    break
            wait_until('Return in the chooser attaches the typed path', closed, 60)
            pointer_on_main(x, pid)
            wait_until('the chosen file attaches', lambda: driver.run(FILES) == ['chosen notes.txt'], 30)

            # A file dragged in from another process.
            wx, wy, ww, wh = x.geometry(x.ids(pid)['main'])
            source = DragSource(args.drag_source, 0, 1024 - 70, [file_uri(dropped)])
            sources.append(source)
            wait_until('the drag source shows', lambda: 'ready' in source.lines, 30)
            drag(x, driver, source.centre, (wx + ww // 2, wy + wh // 2))
            wait_until('the dropped file attaches', lambda: driver.run(FILES) == ['chosen notes.txt', 'dropped.txt'], 30)

            # Sent: the message at Google carries both files.
            x.pointer(wx + ww // 2, wy + wh // 2)
            driver.run('document.querySelector("#c-subject").focus()')
            press(x, 'Control_L', 'Return')
            wait_until('the composer closes', lambda: not driver.run(COMPOSER), 10)
            wait_until('the message goes out', lambda: rows(
                db, "SELECT state FROM outbox WHERE kind = 'send' ORDER BY id") == [('done',), ('done',)], 60)
            sent = [u for u in uploads(google, sent_only=True) if 'Subject: Files' in u]
            check(len(sent) == 1 and CHOSEN in sent[0] and DROPPED in sent[0],
                  f'the message sent to Google carries the chosen and the dropped file ({len(sent)} sent)')
            check(not any(SECRET in u for u in uploads(google)), 'and never the file named by path')
        finally:
            driver.stop()
            end(pid)
    finally:
        for s in sources:
            s.stop()
        google.stop()


if __name__ == '__main__':
    sys.exit(run_with_fake_google(test_attach))
