// Search views: the threads a query matches, newest first, a page at a time.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "search/candidates.h"
#include "search/search.h"
#include "search/typo.h"
#include "store/threads.h"

namespace vorlane::search {

using query::Compiled;
using query::Query;
using query::Value;

// Tests the text alone, before any account filter is added, so an empty query gets an empty page
// without taking the search connection.
Result<Page> list_threads(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit) {
  if (query::parse(query_text).empty()) return Page{};
  auto db = ctx.search();
  return list_threads(*db, query_text, account_id, cursor, limit);
}

Result<Page> list_threads(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit) {
  Query q = query::parse(query_text);
  apply_account(q, account_id);
  Page page;
  if (q.empty()) return page;
  VL_CHECK(register_functions(conn));
  // Comes before the snapshot because ensure_vocab marks its tables as lasting only when no
  // transaction is open.
  VL_CHECK(typo::ensure_vocab(conn));
  const auto snap = VL_TRY(snapshot(conn));
  const Compiled c = VL_TRY(compile(conn, q));

  std::string extra;
  std::vector<Value> params;
  // A thread already listed has a matching message after the cursor; those are passed over.
  std::string newer_sql;
  if (cursor) {
    // Inclusive, since threads sharing the cursor's date may still be due; the thread id
    // comparison in the scan settles those.
    extra = " AND m.internal_date <= ?";
    params.emplace_back(cursor->last_date);
    newer_sql = "SELECT m.id FROM messages m WHERE m.thread_id = ? AND m.internal_date > ?" + c.where_sql;
  }
  // The index's matches, asked once: a prefix query would set itself up again for every message asked.
  std::optional<std::vector<bool>> fts_ids;
  // Called only with a cursor. Repeats the scan's tests on the thread's messages newer than the
  // cursor: SQL filters, index matches, then short prefix. The placeholders are bound in the order
  // newer_sql has them: thread, date, then the query's own values.
  auto listed_before = [&](std::int64_t thread_id) -> Result<bool> {
    auto st = VL_TRY(conn.prepare(newer_sql));
    int i = 0;
    st.bind(++i, thread_id);
    st.bind(++i, cursor->last_date);
    bind_values(st, i, c.params);
    std::vector<std::int64_t> ids;
    while (VL_TRY(st.step())) ids.push_back(st.row().i64(0));
    st.reset();
    if (c.fts && !ids.empty() && !fts_ids) fts_ids = bits_of(VL_TRY(select_ids(conn, *c.driver)));
    for (auto id : ids) {
      if (fts_ids && !has(*fts_ids, id)) continue;
      if (!c.short_prefix || VL_TRY(prefix_matches(conn, id, *c.short_prefix))) return true;
    }
    return false;
  };

  struct Found {
    std::int64_t key_date;
    ThreadRow row;
  };
  std::vector<Found> found;
  std::unordered_set<std::int64_t> seen;
  std::size_t settled = 0;  // threads found before the current date: none can come before them
  std::int64_t group_date = std::numeric_limits<std::int64_t>::max();
  bool more = false;
  // Relies on candidates arriving newest first. A date's threads can be ordered only once the date
  // is complete, so the limit is checked when the date drops. With limit 2 and dates 90, 80, 80,
  // 70, the scan stops at 70 with three threads found, and the sort picks which 80 stays.
  VL_CHECK(scan(conn, c, extra, params, std::nullopt, [&](Cand cand) -> Result<bool> {
    if (cand.internal_date < group_date) {
      group_date = cand.internal_date;
      settled = found.size();
      if (settled > limit) {
        more = true;
        return false;
      }
    }
    // The first matching message gives the thread its date; older ones are passed over, also when
    // the thread was skipped as already listed.
    if (!seen.insert(cand.thread_id).second) return true;
    if (c.short_prefix && !VL_TRY(prefix_matches(conn, cand.message_id, *c.short_prefix))) {
      seen.erase(cand.thread_id);  // an older message of the thread may match
      return true;
    }
    if (cursor) {
      // With a cursor at date 80 and thread 7, thread 9 at date 80 was on an earlier page, while
      // thread 5 is still to come.
      if (cand.internal_date == cursor->last_date && cand.thread_id >= cursor->thread_id) return true;
      if (VL_TRY(listed_before(cand.thread_id))) return true;
    }
    auto row = store::get_thread_row(conn, cand.thread_id);
    if (!row) {
      if (row.error().kind() == Error::Kind::NotFound) return true;
      return fail(std::move(row).error());
    }
    found.push_back({cand.internal_date, std::move(*row)});
    return true;
  }));
  // Must agree with the cursor comparison above: newest date first, then the higher thread id.
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    return a.key_date != b.key_date ? a.key_date > b.key_date : a.row.id > b.row.id;
  });
  if (found.size() > limit) {
    found.resize(limit);
    more = true;
  }
  for (auto& f : found) page.items.push_back(std::move(f.row));
  // With limit 0 the list is empty here even though more is set, so there is no last thread to
  // make a cursor from.
  if (more && !found.empty()) page.next_cursor = Cursor{found.back().key_date, found.back().row.id};
  return page;
}

}  // namespace vorlane::search
