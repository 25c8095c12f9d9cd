#include "store/threads.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace vorlane::store {
namespace {

struct Msg {
  std::string subject, from_name, from_email, snippet;
  std::int64_t id = 0, internal_date = 0;
  bool unread = false, has_attachments = false;
  std::optional<std::string> split_id;
  std::vector<std::string_view> labels;
  std::string labels_text;  // owns the views in `labels`
  bool has(std::string_view l) const { return std::find(labels.begin(), labels.end(), l) != labels.end(); }
  bool binned() const { return has("TRASH") || has("SPAM"); }
};

}  // namespace

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Result<bool> refresh_thread(Conn& conn, std::int64_t thread_id) {
  auto old = VL_TRY((conn.query_opt<std::string, std::int64_t, std::int64_t>(
      "SELECT view_keys, last_date, unread_count FROM threads WHERE id = ?1", thread_id)));
  if (!old) return false;
  const auto& [old_keys_text, old_last, old_unread_count] = *old;
  const std::int64_t old_unread = old_unread_count > 0 ? 1 : 0;

  for (std::string_view key : split_spaces(old_keys_text)) {
    VL_CHECK(conn.exec("DELETE FROM thread_views WHERE view = ?1 AND last_date = ?2 AND thread_id = ?3", key,
                       old_last, thread_id));
    VL_CHECK(conn.exec("UPDATE view_counts SET total = total - 1, unread = unread - ?2 WHERE view = ?1", key,
                       old_unread));
  }

  VL_CHECK(conn.exec(
      "UPDATE messages SET unread = (EXISTS (SELECT 1 FROM message_labels l WHERE l.message_id = messages.id "
      "AND l.label_id = 'UNREAD')) WHERE thread_id = ?1 AND unread IS NOT (EXISTS (SELECT 1 FROM message_labels l "
      "WHERE l.message_id = messages.id AND l.label_id = 'UNREAD'))",
      thread_id));

  std::vector<Msg> msgs;
  VL_CHECK(conn.each(
      "SELECT m.id, m.subject, m.from_name, m.from_email, m.snippet, m.internal_date, m.unread, "
      "m.has_attachments, m.split_id, (SELECT group_concat(label_id, ' ') FROM message_labels "
      "WHERE message_id = m.id) FROM messages m WHERE m.thread_id = ?1 ORDER BY m.internal_date, m.id",
      [&](const Row& r) {
        Msg m;
        m.id = r.i64(0);
        m.subject = r.text(1);
        m.from_name = r.text(2);
        m.from_email = r.text(3);
        m.snippet = r.text(4);
        m.internal_date = r.i64(5);
        m.unread = r.i64(6) != 0;
        m.has_attachments = r.i64(7) != 0;
        m.split_id = r.opt_text(8);
        m.labels_text = r.text(9);
        msgs.push_back(std::move(m));
      },
      thread_id));
  // Views into labels_text are taken after the vector stopped moving its elements.
  for (auto& m : msgs) m.labels = split_spaces(m.labels_text);

  if (msgs.empty()) {
    VL_CHECK(conn.exec("DELETE FROM snoozes WHERE thread_id = ?1", thread_id));
    VL_CHECK(conn.exec("DELETE FROM threads WHERE id = ?1", thread_id));
    return false;
  }

  auto snooze = VL_TRY(conn.query_opt<std::int64_t>("SELECT until FROM snoozes WHERE thread_id = ?1", thread_id));
  auto woken = VL_TRY(conn.query_opt<std::int64_t>("SELECT woken_at FROM woken WHERE thread_id = ?1", thread_id));

  std::set<std::string_view> label_set;  // ordered by bytes, as the label: keys must be
  std::int64_t unread_count = 0;
  bool has_attachments = false;
  for (const auto& m : msgs) {
    if (m.binned()) {
      for (auto l : m.labels)
        if (l == "TRASH" || l == "SPAM") label_set.insert(l);
    } else {
      label_set.insert(m.labels.begin(), m.labels.end());
    }
    unread_count += m.unread ? 1 : 0;
    has_attachments = has_attachments || m.has_attachments;
  }
  const bool in_inbox = label_set.contains("INBOX") && !snooze;
  std::string split_id = "people";
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->has("INBOX") && !it->binned() && it->split_id) {
      split_id = *it->split_id;
      break;
    }
  }
  std::string subject;
  for (const auto& m : msgs) {
    if (!m.subject.empty()) {
      subject = m.subject;
      break;
    }
  }
  const Msg& newest = msgs.back();
  const std::string& sender_name = newest.from_name.empty() ? newest.from_email : newest.from_name;
  const std::int64_t last_date = std::max(newest.internal_date, woken.value_or(0));
  const bool starred = label_set.contains("STARRED");
  const bool snoozed_key =
      snooze && std::any_of(msgs.begin(), msgs.end(), [](const Msg& m) { return !m.binned(); });

  std::vector<std::string> keys;
  if (in_inbox) {
    keys.emplace_back("inbox");
    keys.push_back("split:" + split_id);
  }
  if (snoozed_key) keys.emplace_back("snoozed");
  for (auto l : label_set) {
    if (l == "INBOX" || l == "UNREAD") continue;
    keys.push_back("label:" + std::string(l));
  }
  std::string keys_text;
  for (const auto& k : keys) {
    if (!keys_text.empty()) keys_text += ' ';
    keys_text += k;
  }

  VL_CHECK(conn.exec(
      "UPDATE threads SET subject = ?2, sender_name = ?3, sender_email = ?4, snippet = ?5, last_date = ?6, "
      "last_message_id = ?7, message_count = ?8, unread_count = ?9, has_attachments = ?10, split_id = ?11, "
      "snoozed_until = ?12, in_inbox = ?13, starred = ?14, view_keys = ?15, "
      "body_pending = (EXISTS (SELECT 1 FROM messages WHERE thread_id = ?1 AND body_pending > 0)) WHERE id = ?1",
      thread_id, subject, sender_name, newest.from_email, newest.snippet, last_date, newest.id,
      static_cast<std::int64_t>(msgs.size()), unread_count, has_attachments, split_id, snooze, in_inbox, starred,
      keys_text));

  const std::int64_t unread = unread_count > 0 ? 1 : 0;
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
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t c_date = cursor ? cursor->last_date : kMax;
  const std::int64_t c_id = cursor ? cursor->thread_id : kMax;
  static const std::string sql = "SELECT " + std::string(kThreadRowColumns) +
                                 " FROM thread_views v JOIN threads t ON t.id = v.thread_id "
                                 "WHERE v.view = ?1 AND (v.last_date, v.thread_id) < (?2, ?3) "
                                 "AND (?5 IS NULL OR t.account_id = ?5) "
                                 "ORDER BY v.last_date DESC, v.thread_id DESC LIMIT ?4";
  Page page;
  if (limit == 0) return page;
  page.items.reserve(std::min<std::uint32_t>(limit, 500) + 1);
  VL_CHECK(conn.each(sql, [&](const Row& r) { page.items.push_back(thread_row(r)); }, view_key, c_date, c_id,
                     static_cast<std::int64_t>(limit) + 1, account_id));
  if (page.items.size() > limit) {
    page.items.resize(limit);
    const auto& last = page.items.back();
    page.next_cursor = Cursor{last.last_date, last.id};
  }
  return page;
}

Result<ThreadCount> thread_count_in(Conn& conn, std::string_view view_key, std::optional<std::int64_t> account_id) {
  ThreadCount c;
  if (!account_id) {
    auto row = VL_TRY((conn.query_opt<std::int64_t, std::int64_t>(
        "SELECT total, unread FROM view_counts WHERE view = ?1", view_key)));
    if (row) std::tie(c.total, c.unread) = *row;
    return c;
  }
  std::tie(c.total, c.unread) = VL_TRY((conn.query_one<std::int64_t, std::int64_t>(
      "SELECT count(*), coalesce(sum(t.unread_count > 0), 0) FROM thread_views v JOIN threads t "
      "ON t.id = v.thread_id WHERE v.view = ?1 AND t.account_id = ?2",
      view_key, *account_id)));
  return c;
}

}  // namespace vorlane::store
