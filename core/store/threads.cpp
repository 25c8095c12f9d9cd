/*
 * Folds a thread's messages into one row of the threads table and keeps two derived tables in step
 * with it: thread_views, the index a list is read from, and view_counts, its totals.
 * refresh_thread does the folding and asks view_keys which views the thread belongs to; the keys
 * it stores in the row tell the next refresh which index rows and counters to take back.
 * list_threads_in and thread_count_in read the results without looking at messages, so a writer
 * must refresh a thread after changing its mail or lists and counts go stale.
 */
#include "store/threads.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace vorlane::store {
namespace {

bool has(const std::vector<std::string_view>& labels, std::string_view l) {
  return std::find(labels.begin(), labels.end(), l) != labels.end();
}

// The thread's values, folded over its messages from the oldest to the newest.
struct Fold {
  std::int64_t count = 0, unread_count = 0;
  bool has_attachments = false, body_pending = false, any_kept = false;  // kept: neither TRASH nor SPAM
  std::set<std::string, std::less<>> label_set;                         // ordered by bytes, as label: keys must be
  std::optional<std::string> subject;                                   // the oldest non-empty one
  std::optional<std::string> split_id;                                  // of the newest kept inbox message having one
  std::int64_t newest_id = 0, newest_date = 0;
  std::string newest_from_name, newest_from_email, newest_snippet;
  std::vector<std::pair<std::int64_t, bool>> unread_fixes;  // messages whose flag disagrees with UNREAD
};

}  // namespace

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  split_spaces(s, out);
  return out;
}

void split_spaces(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  // A double or trailing space gives no piece: "a  b" yields a at 0, an empty stretch at 2 that is
  // skipped, and b at 3. An empty text runs the loop once and yields nothing.
  while (i <= s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

Result<bool> refresh_thread(Conn& conn, std::int64_t thread_id) {
  auto old = VL_TRY((conn.query_opt<std::string, std::int64_t, std::int64_t>(
      "SELECT view_keys, last_date, unread_count FROM threads WHERE id = ?1", thread_id)));
  if (!old) return false;
  const auto& [old_keys_text, old_last, old_unread_count] = *old;
  // view_counts counts threads with unread mail, not unread messages, so a thread with five unread
  // messages adds 1.
  const std::int64_t old_unread = old_unread_count > 0 ? 1 : 0;
  // Takes the thread out with the keys and date it was filed under, read before the row is
  // updated; the new values would miss its old index rows.
  auto remove_old_keys = [&]() -> Status {
    for (std::string_view key : split_spaces(old_keys_text)) {
      VL_CHECK(conn.exec("DELETE FROM thread_views WHERE view = ?1 AND last_date = ?2 AND thread_id = ?3", key,
                         old_last, thread_id));
      VL_CHECK(conn.exec("UPDATE view_counts SET total = total - 1, unread = unread - ?2 WHERE view = ?1", key,
                         old_unread));
    }
    return {};
  };

  // One pass over the thread's rows serves the unread repair, the derived values and body_pending: each
  // row is read once (its later columns sit behind the bodies, often on overflow pages).
  Fold f;
  std::vector<std::string_view> labels;
  VL_CHECK(conn.each(
      "SELECT m.id, m.subject, m.from_name, m.from_email, m.snippet, m.internal_date, m.unread, "
      "m.has_attachments, m.split_id, m.body_pending, (SELECT group_concat(label_id, ' ') FROM message_labels "
      "WHERE message_id = m.id) FROM messages m WHERE m.thread_id = ?1 ORDER BY m.internal_date, m.id",
      [&](const Row& r) {
        const std::int64_t id = r.i64(0);
        // The pieces point into this row's text, so what is kept from them is copied into
        // label_set before the next row.
        split_spaces(r.text_view(10), labels);
        // A message is unread exactly when it carries UNREAD.
        const bool unread = has(labels, "UNREAD");
        // Only noted here; the updates wait until the SELECT over the same table has finished.
        if (unread != (r.i64(6) != 0)) f.unread_fixes.emplace_back(id, unread);
        const bool binned = has(labels, "TRASH") || has(labels, "SPAM");
        for (std::string_view l : labels) {
          // A message with INBOX and TRASH adds just TRASH, so a thread whose mail is all binned
          // leaves the inbox, while one other message with INBOX keeps it there.
          if (binned && l != "TRASH" && l != "SPAM") continue;
          if (!f.label_set.contains(l)) f.label_set.emplace(l);
        }
        if (!binned && has(labels, "INBOX") && !r.is_null(8)) f.split_id = r.text(8);
        f.any_kept = f.any_kept || !binned;
        ++f.count;
        f.unread_count += unread ? 1 : 0;
        f.has_attachments = f.has_attachments || r.i64(7) != 0;
        f.body_pending = f.body_pending || r.i64(9) > 0;
        if (!f.subject && !r.text_view(1).empty()) f.subject = r.text(1);
        f.newest_id = id;
        f.newest_date = r.i64(5);
        f.newest_from_name.assign(r.text_view(2));
        f.newest_from_email.assign(r.text_view(3));
        f.newest_snippet.assign(r.text_view(4));
      },
      thread_id));
  for (const auto& [id, unread] : f.unread_fixes)
    VL_CHECK(conn.exec("UPDATE messages SET unread = ?2 WHERE id = ?1", id, unread));

  if (f.count == 0) {
    VL_CHECK(remove_old_keys());
    VL_CHECK(conn.exec("DELETE FROM snoozes WHERE thread_id = ?1", thread_id));
    VL_CHECK(conn.exec("DELETE FROM threads WHERE id = ?1", thread_id));
    return false;
  }

  auto snooze = VL_TRY(conn.query_opt<std::int64_t>("SELECT until FROM snoozes WHERE thread_id = ?1", thread_id));
  auto woken = VL_TRY(conn.query_opt<std::int64_t>("SELECT woken_at FROM woken WHERE thread_id = ?1", thread_id));

  const auto& label_set = f.label_set;
  const bool in_inbox = label_set.contains("INBOX") && !snooze;
  const std::string split_id = f.split_id.value_or("people");
  const std::string subject = f.subject.value_or("");
  const std::string& sender_name = f.newest_from_name.empty() ? f.newest_from_email : f.newest_from_name;
  // A wake-up lifts the thread as new mail would: with the newest mail at 1000 and a wake at 5000
  // it is listed at 5000, until mail later than that arrives.
  const std::int64_t last_date = std::max(f.newest_date, woken.value_or(0));
  const bool starred = label_set.contains("STARRED");

  const auto keys = view_keys(label_set, snooze.has_value(), f.any_kept, split_id);
  // The next refresh splits this text to find the rows to remove, so the separator must stay the
  // one split_spaces looks for.
  std::string keys_text;
  for (const auto& k : keys) {
    if (!keys_text.empty()) keys_text += ' ';
    keys_text += k;
  }

  VL_CHECK(conn.exec(
      "UPDATE threads SET subject = ?2, sender_name = ?3, sender_email = ?4, snippet = ?5, last_date = ?6, "
      "last_message_id = ?7, message_count = ?8, unread_count = ?9, has_attachments = ?10, split_id = ?11, "
      "snoozed_until = ?12, in_inbox = ?13, starred = ?14, view_keys = ?15, body_pending = ?16 WHERE id = ?1",
      thread_id, subject, sender_name, f.newest_from_email, f.newest_snippet, last_date, f.newest_id, f.count,
      f.unread_count, f.has_attachments, split_id, snooze, in_inbox, starred, keys_text, f.body_pending));

  // Index rows and counters that would be removed and written back unchanged are left alone.
  const std::int64_t unread = f.unread_count > 0 ? 1 : 0;
  // Reading one of three unread messages changes unread_count from 3 to 2 but leaves the flag at
  // 1, so the views need no write.
  if (keys_text == old_keys_text && last_date == old_last && unread == old_unread) return true;
  // Old out before new in: a view the thread stays in loses 1 and gains 1, and its index row moves
  // to the new date.
  VL_CHECK(remove_old_keys());
  for (const auto& key : keys) {
    VL_CHECK(conn.exec("INSERT INTO thread_views (view, last_date, thread_id) VALUES (?1, ?2, ?3)", key, last_date,
                       thread_id));
    VL_CHECK(conn.exec(
        "INSERT INTO view_counts (view, total, unread) VALUES (?1, 1, ?2) "
        "ON CONFLICT(view) DO UPDATE SET total = total + 1, unread = unread + excluded.unread",
        key, unread));
  }
  return true;
}

std::vector<std::string> view_keys(const std::set<std::string, std::less<>>& labels, bool snoozed, bool any_kept,
                                   std::string_view split_id) {
  std::vector<std::string> keys;
  // Labels INBOX, STARRED and UNREAD with split people give inbox, split:people, label:STARRED;
  // snoozed with kept mail, they give snoozed, label:STARRED. The set's order makes equal labels
  // give equal text, which refresh_thread compares.
  if (labels.contains("INBOX") && !snoozed) {
    keys.emplace_back("inbox");
    keys.push_back("split:" + std::string(split_id));
  }
  if (snoozed && any_kept) keys.emplace_back("snoozed");
  for (const auto& l : labels) {
    if (l == "INBOX" || l == "UNREAD") continue;
    keys.push_back("label:" + l);
  }
  return keys;
}

ThreadRow thread_row(const Row& r) {
  ThreadRow t;
  t.id = r.i64(0);
  t.account_id = r.i64(1);
  t.subject = r.text(2);
  t.sender_name = r.text(3);
  t.sender_email = r.text(4);
  t.snippet = r.text(5);
  t.last_date = r.i64(6);
  t.message_count = r.i64(7);
  t.unread = r.i64(8) > 0;
  t.has_attachments = r.i64(9) != 0;
  t.split_id = r.text(10);
  t.snoozed_until = r.opt_i64(11);
  t.in_inbox = r.i64(12) != 0;
  t.starred = r.i64(13) != 0;
  t.body_pending = r.i64(14) > 0;
  return t;
}

Result<ThreadRow> get_thread_row(Conn& conn, std::int64_t thread_id) {
  std::optional<ThreadRow> row;
  static const std::string sql = "SELECT " + std::string(kThreadRowColumns) + " FROM threads t WHERE t.id = ?1";
  VL_CHECK(conn.each(sql, [&](const Row& r) { row = thread_row(r); }, thread_id));
  if (!row) return fail(Error::not_found("thread " + std::to_string(thread_id)));
  return std::move(*row);
}

Result<Page> list_threads_in(Conn& conn, std::string_view view_key, std::optional<std::int64_t> account_id,
                             std::optional<Cursor> cursor, std::uint32_t limit) {
  // Without a cursor the largest possible pair stands in, so the strict comparison lets the list
  // begin at its newest thread.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t c_date = cursor ? cursor->last_date : kMax;
  const std::int64_t c_id = cursor ? cursor->thread_id : kMax;
  static const std::string sql = "SELECT " + std::string(kThreadRowColumns) +
                                 " FROM thread_views v JOIN threads t ON t.id = v.thread_id "
                                 "WHERE v.view = ?1 AND (v.last_date, v.thread_id) < (?2, ?3) "
                                 "AND (?5 IS NULL OR t.account_id = ?5) "
                                 "ORDER BY v.last_date DESC, v.thread_id DESC LIMIT ?4";
  Page page;
  // Below, a limit of 0 would still fetch one row, cut the page to nothing and then take back() of
  // an empty list.
  if (limit == 0) return page;
  page.items.reserve(std::min<std::uint32_t>(limit, 500) + 1);
  VL_CHECK(conn.each(sql, [&](const Row& r) { page.items.push_back(thread_row(r)); }, view_key, c_date, c_id,
                     static_cast<std::int64_t>(limit) + 1, account_id));
  // One row more than asked tells whether a next page exists: for a limit of 50, 51 rows drop the
  // last and the cursor names the 50th, while 50 rows leave it unset. The next page starts
  // strictly after that date and id, so threads sharing a date are neither repeated nor lost.
  if (page.items.size() > limit) {
    page.items.resize(limit);
    const auto& last = page.items.back();
    page.next_cursor = Cursor{last.last_date, last.id};
  }
  return page;
}

Result<ThreadCount> thread_count_in(Conn& conn, std::string_view view_key, std::optional<std::int64_t> account_id) {
  ThreadCount c;
  // The counters cover all accounts together, so one lookup answers here, while a count for one
  // account has to go through the index rows.
  if (!account_id) {
    auto row = VL_TRY((conn.query_opt<std::int64_t, std::int64_t>(
        "SELECT total, unread FROM view_counts WHERE view = ?1", view_key)));
    if (row) std::tie(c.total, c.unread) = *row;
    return c;
  }
  // A sum over no rows is null in SQL, hence the coalesce.
  std::tie(c.total, c.unread) = VL_TRY((conn.query_one<std::int64_t, std::int64_t>(
      "SELECT count(*), coalesce(sum(t.unread_count > 0), 0) FROM thread_views v JOIN threads t "
      "ON t.id = v.thread_id WHERE v.view = ?1 AND t.account_id = ?2",
      view_key, *account_id)));
  return c;
}

}  // namespace vorlane::store
