/*
 * Moves message bodies through the states of `body_pending` and reports on them. Opening a thread
 * raises its missing bodies from 1 to 2 in want_bodies, which puts them at the head of the
 * wanted_bodies list whatever their age. Eviction goes the other way in two steps:
 * opened_bodies_over or unopened_bodies picks candidates, and evict_bodies takes them from 0 back
 * to 1. Both steps should be given the same `before`, because evict_bodies checks it again.
 */
#include "store/bodies.h"

#include <set>

#include <nlohmann/json.hpp>

#include "store/threads.h"

namespace vorlane::store {

// State 2 passes whatever its date, state 1 only inside the window: with `since` 1000, a message
// dated 900 is listed at 2 and skipped at 1. SQLite reads a negative LIMIT as no limit.
Result<std::vector<WantedBody>> wanted_bodies(Conn& conn, std::int64_t account_id, std::int64_t since,
                                              std::int64_t limit) {
  std::vector<WantedBody> out;
  VL_CHECK(conn.each(
      "SELECT m.provider_message_id, t.provider_thread_id FROM messages m JOIN threads t ON t.id = m.thread_id "
      "WHERE m.account_id = ?1 AND m.body_pending > 0 AND (m.body_pending = 2 OR m.internal_date >= ?2) "
      "ORDER BY m.body_pending DESC, m.internal_date DESC LIMIT ?3",
      [&](const Row& r) { out.push_back({r.text(0), r.text(1)}); }, account_id, since, limit));
  return out;
}

Result<std::int64_t> count_bodies_stored(Conn& conn, std::int64_t account_id) {
  return conn.query_one<std::int64_t>("SELECT count(*) FROM messages WHERE account_id = ?1 AND body_pending = 0",
                                      account_id);
}

// Uses the same condition as wanted_bodies, without the limit, so a change to one belongs in the
// other too.
Result<std::int64_t> count_bodies_waiting(Conn& conn, std::int64_t account_id, std::int64_t since) {
  return conn.query_one<std::int64_t>(
      "SELECT count(*) FROM messages WHERE account_id = ?1 AND body_pending > 0 "
      "AND (body_pending = 2 OR internal_date >= ?2)",
      account_id, since);
}

Result<std::int64_t> count_messages(Conn& conn, std::int64_t account_id) {
  return conn.query_one<std::int64_t>("SELECT count(*) FROM messages WHERE account_id = ?1", account_id);
}

// Only rows at 1 change, so a second call for the thread answers false and leaves the first
// `opened_at` in place.
Result<bool> want_bodies(Conn& conn, std::int64_t thread_id, std::int64_t at) {
  auto n = VL_TRY(conn.exec(
      "UPDATE messages SET body_pending = 2, opened_at = ?2 WHERE thread_id = ?1 AND body_pending = 1", thread_id, at));
  return n > 0;
}

Result<std::vector<StoredBody>> opened_bodies_over(Conn& conn, std::int64_t before, std::int64_t budget) {
  std::vector<StoredBody> over;
  std::int64_t sum = 0;
  VL_CHECK(conn.each(
      "SELECT id, thread_id, octet_length(body_text) + coalesce(octet_length(body_html), 0) FROM messages "
      "WHERE body_pending = 0 AND internal_date < ?1 AND opened_at IS NOT NULL ORDER BY opened_at DESC",
      [&](const Row& r) {
        // The sum runs from the newest opened, so the body that crosses the budget and those after
        // it are listed. With a budget of 100 and sizes 60, 30, 20 and 5, the sums are 60, 90, 110
        // and 115, and the last two go.
        sum += r.i64(2);
        if (sum > budget) over.emplace_back(r.i64(0), r.i64(1));
      },
      before));
  return over;
}

Result<std::vector<StoredBody>> unopened_bodies(Conn& conn, std::int64_t before, std::int64_t limit) {
  return conn.query<std::int64_t, std::int64_t>(
      "SELECT id, thread_id FROM messages WHERE body_pending = 0 AND internal_date < ?1 AND opened_at IS NULL "
      "ORDER BY internal_date LIMIT ?2",
      before, limit);
}

// The list may be out of date by now: the UPDATE tests state and date again, so a row that no
// longer qualifies is left alone and not counted. An empty list becomes "[]" and matches nothing.
Result<std::uint64_t> evict_bodies(Conn& conn, const std::vector<StoredBody>& bodies, std::int64_t before) {
  std::set<std::int64_t> threads;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& [id, thread] : bodies) {
    ids.push_back(id);
    threads.insert(thread);
  }
  // One statement for the whole batch: the full-text index flushes its pending changes at every statement
  // that writes through its trigger, and a flush per message made each batch several times slower.
  const auto dropped = VL_TRY(conn.exec(
      "UPDATE messages SET body_text = '', body_html = NULL, search_text = '', body_pending = 1, opened_at = NULL "
      "WHERE id IN (SELECT value FROM json_each(?1)) AND body_pending = 0 AND internal_date < ?2",
      ids.dump(), before));
  // The set refreshes a thread once however many of its messages were listed. An error here
  // returns after the UPDATE has run, so undoing both needs the caller's transaction.
  for (auto t : threads) VL_CHECK(refresh_thread(conn, t));
  return static_cast<std::uint64_t>(dropped);
}

// A message already marked fails `has_attachments = 0` and gives no row, so the answer is empty.
// SQLite finishes the changes before it hands out the first RETURNING row, so the single step of
// query_opt is enough.
Result<std::optional<std::int64_t>> mark_has_attachments(Conn& conn, std::int64_t account_id,
                                                         const std::string& provider_message_id) {
  return conn.query_opt<std::int64_t>(
      "UPDATE messages SET has_attachments = 1 WHERE account_id = ?1 AND provider_message_id = ?2 "
      "AND body_pending > 0 AND has_attachments = 0 RETURNING thread_id",
      account_id, provider_message_id);
}

}  // namespace vorlane::store
