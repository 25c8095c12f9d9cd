#!/usr/bin/env python3
"""Search by meaning in the product binary on the demo profile: once the first sync is done every message gets
a vector of the active model (read from the store file), a semantic search answers one hit per thread with the
thread the query was written from among them, and more-like-this on the message an opened thread shows lists
other threads only, through the command and through Shift+M in the page.
"""
import sys
import time

from window_harness import FOCUSED, ROWS, check, demo_window, end, rows, run, settles, wait_until

PEOPLE = {'kind': 'split', 'id': 'people'}


def unembedded(db, model):
    """How many messages lack a first-chunk vector of `model`."""
    return rows(db, 'SELECT count(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM embeddings e '
                    'WHERE e.message_id = m.id AND e.chunk = 0 AND e.model = ?1)', model)[0][0]


def stored_model(db):
    """The model the embedding worker recorded as current, once it has purged every other."""
    got = rows(db, "SELECT json_extract(value, '$') FROM settings WHERE key = 'embed.stored_model'")
    return got[0][0] if got else None


def press(driver, *keys):
    """Keys down in order, then up in reverse, through the driver (the page's own key events)."""
    actions = [{'type': 'keyDown', 'value': k} for k in keys] + [{'type': 'keyUp', 'value': k} for k in reversed(keys)]
    driver.request('POST', f'/session/{driver.session}/actions',
                   {'actions': [{'type': 'key', 'id': 'keyboard', 'actions': actions}]})


def thread_ids(answer):
    return [h['thread']['id'] for h in answer[1]['hits']] if answer[0] == 'ok' else []


def test_semantic(args, x, tmp):
    driver, pid, db = demo_window(args, x, tmp, 'semantic')
    try:
        # The hub is out of reach here, so the hashing embedder serves; the worker records it as the model.
        wait_until('the worker records its model', lambda: stored_model(db) is not None, 120)
        model = stored_model(db)
        check(model.startswith('hash-'), f'the active model is the hashing embedder: {model}')
        check(settles('every message has a vector', lambda: unembedded(db, model) == 0, 300),
              f'every message has a vector of {model}',
              lambda: f'every message has a vector of {model}: {unembedded(db, model)} lack one')
        others = rows(db, 'SELECT count(*) FROM embeddings WHERE model <> ?1', model)[0][0]
        check(others == 0, f'no vectors of another model remain: {others}')

        # A query written from an inbox thread's own words finds that thread, and every thread once.
        page = driver.call('list_threads', {'view': PEOPLE, 'cursor': None, 'limit': 1, 'accountId': None})
        check(page[0] == 'ok' and page[1]['items'], f'the inbox has a thread: {str(page)[:200]}')
        top = page[1]['items'][0]
        query = f"{top['subject']} {top['snippet']}"
        found = driver.call('search_semantic', {'query': query, 'limit': 20, 'accountId': None})
        ids = thread_ids(found)
        check(found[0] == 'ok' and found[1]['query'] == query and found[1]['fromServer'] is False,
              f'search_semantic answers SearchResults: {str(found)[:200]}')
        check(len(ids) > 1 and len(set(ids)) == len(ids), f'its hits are threads, each once: {ids}')
        check(top['id'] in ids, f'the thread the query was written from is among them: {top["id"]} in {ids}')
        scores = [h['score'] for h in found[1]['hits']] if found[0] == 'ok' else []
        check(scores == sorted(scores, reverse=True) and all(s > 0 for s in scores), f'best first: {scores}')

        # More like this on the message the opened thread shows: other threads only.
        opened = driver.call('get_thread', {'threadId': top['id']})
        check(opened[0] == 'ok', f'get_thread answers: {str(opened)[:200]}')
        message = opened[1]['body']['messageId']
        similar = driver.call('more_like_this', {'messageId': message, 'limit': 10})
        similar_ids = thread_ids(similar)
        check(similar[0] == 'ok' and similar[1]['query'] == '', f'more_like_this answers: {str(similar)[:200]}')
        check(len(similar_ids) == 10 and top['id'] not in similar_ids and len(set(similar_ids)) == 10,
              f'ten other threads, each once: {similar_ids} (opened {top["id"]})')

        # The same through the page: Enter opens the focused (top) row, Shift+M lists the similar threads.
        wait_until('the top row has the focus', lambda: driver.run(FOCUSED) is not None, 30)
        own = driver.run(FOCUSED)
        listed = driver.run(ROWS)
        press(driver, '\ue007')
        changed = []

        def shows_similar():
            press(driver, '\ue008', 'M')
            time.sleep(0.5)
            changed[:] = driver.run(ROWS)
            return changed != listed and len(changed) > 0
        try:
            wait_until('Shift+M lists the similar threads', shows_similar, 60)
            check(own not in changed, f'Shift+M lists threads other than the opened one: {own!r} not in {changed[:5]}')
            title = driver.run('const e = document.querySelector(".query input"); return e && [e.value, e.readOnly]')
            check(title and title[0].startswith('More like: ') and top['subject'] in title[0] and title[1],
                  f'the read-only query bar is titled by the opened subject: {title}')
        except AssertionError:
            check(False, f'Shift+M lists the similar threads: {changed[:5]}')
    finally:
        driver.stop()
        end(pid)


if __name__ == '__main__':
    sys.exit(run(test_semantic))
