/*
 * Long-running upkeep of the mail database, arranged so that other work can go on in between. The
 * two passes over messages walk the table by rising id, take a connection guard per batch and
 * commit each batch by itself, so an error later on leaves the earlier batches in place. The size
 * report, compaction and account removal run on a connection that the caller already holds.
 * Account removal also leans on refresh_thread, to keep the view counters right while threads go.
 */
#include "store/housekeeping.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "mime/parsed.h"
#include "mime/text.h"
#include "store/pack.h"
#include "store/settings.h"
#include "store/threads.h"

namespace vorlane::store {

Result<std::uint64_t> pack_stored_html(const TakeWriter& take_writer) {
  std::uint64_t total = 0;
  std::int64_t last_id = 0;
  for (;;) {
    // The guard lives for one turn of the loop. It is declared before the transaction, so the
    // transaction ends first and the connection is released after it.
    auto db = take_writer();
    auto tx = VL_TRY(db->transaction());
    auto rows = VL_TRY((db->query<std::int64_t, std::string>(
        "SELECT id, body_html FROM messages WHERE id > ?1 AND typeof(body_html) = 'text' ORDER BY id LIMIT 200",
        last_id)));
    // With 450 text bodies the batches are 200, 200 and 50, and a fourth, empty read returns 450.
    // Packed rows are BLOBs and no longer match typeof 'text', so a later run passes over them.
    if (rows.empty()) return total;
    last_id = std::get<0>(rows.back());
    // A text body reads with invalid bytes replaced; packed as it stands it would inflate to invalid UTF-8
    // and read as no body at all, so the repaired text is what gets packed.
    for (const auto& [id, html] : rows)
      VL_CHECK(db->exec("UPDATE messages SET body_html = ?2 WHERE id = ?1", id, pack_html(text::to_valid_utf8(html))));
    VL_CHECK(tx.commit());
    total += rows.size();
  }
}

Result<SearchTextPass> index_search_text(const TakeWriter& take_reader, const TakeWriter& take_writer) {
  SearchTextPass pass;
  {
    // The braces give the reader back before the loop below asks for it again.
    auto db = take_reader();
    VL_CHECK(db->each(
        "SELECT account_id, provider_message_id FROM messages m WHERE body_pending = 0 AND search_text = '' AND "
        "(has_calendar != 0 OR EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id AND "
        "a.mime_type = 'message/rfc822')) ORDER BY id",
        [&](const Row& r) { pass.refetch[r.i64(0)].push_back(r.text(1)); }));
  }
  std::int64_t last_id = 0;
  for (;;) {
    std::vector<std::tuple<std::int64_t, std::string, std::string>> found;  // id, body_text, then its lines
    std::size_t rows = 0;
    {
      auto db = take_reader();
      VL_CHECK(db->each(
          "SELECT id, body_text, body_html FROM messages WHERE id > ?1 AND body_pending = 0 AND "
          "body_html IS NOT NULL AND search_text = '' ORDER BY id LIMIT 200",
          [&](const Row& r) {
            // Counted apart from found: a batch in which no HTML unpacks must not look like the
            // end of the table. last_id moves on for such rows too, or the same batch would be
            // read forever.
            ++rows;
            last_id = r.i64(0);
            if (auto html = unpack_html(r, 2)) found.emplace_back(r.i64(0), r.text(1), std::move(*html));
          },
          last_id));
    }
    if (rows == 0) return pass;
    for (auto& [id, body, text] : found) text = ingest::html_only_lines(mime::html_to_text(text), body);
    // Messages whose HTML adds nothing are not written. Their search_text stays empty, so a later
    // pass renders them again.
    std::erase_if(found, [](const auto& f) { return std::get<2>(f).empty(); });
    if (found.empty()) continue;
    auto db = take_writer();
    auto tx = VL_TRY(db->transaction());
    for (const auto& [id, body, lines] : found)
      pass.indexed += VL_TRY(db->exec(
          "UPDATE messages SET search_text = ?2 WHERE id = ?1 AND body_pending = 0 AND search_text = '' AND "
          "body_text = ?3",
          id, lines, body));
    VL_CHECK(tx.commit());
  }
}

Result<StorageUse> storage(Conn& conn) {
  namespace fs = std::filesystem;
  StorageUse u;
  if (const auto name = conn.filename()) {
    std::error_code ec;
    for (const std::string& f : {*name, *name + "-wal"}) {
      // The error_code overload does not throw, so a log file that is absent simply adds nothing.
      auto n = fs::file_size(f, ec);
      if (!ec) u.db_bytes += n;
    }
  }
  auto u64 = [&](std::string_view sql) -> Result<std::uint64_t> {
    // sum() over no rows is NULL, which the optional takes in and turns into 0.
    auto v = VL_TRY(conn.query_one<std::optional<std::int64_t>>(sql));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v.value_or(0)));
  };
  // Free pages times page size: 50 free pages of 4096 bytes report 204,800.
  u.free_bytes = VL_TRY(u64("SELECT (SELECT freelist_count FROM pragma_freelist_count) * "
                            "(SELECT page_size FROM pragma_page_size)"));
  u.text_bytes = VL_TRY(u64("SELECT sum(octet_length(body_text) + coalesce(octet_length(body_html), 0)) FROM messages"));
  u.index_bytes = VL_TRY(u64("SELECT sum(length(block)) FROM messages_fts_data"));
  u.index_bytes += VL_TRY(u64("SELECT sum(length(vector)) FROM embeddings"));
  u.index_bytes += VL_TRY(u64("SELECT sum(length(bits)) FROM embedding_signatures"));
  u.messages = VL_TRY(u64("SELECT count(*) FROM messages"));
  u.messages_with_text = VL_TRY(u64("SELECT count(*) FROM messages WHERE body_pending = 0"));
  return u;
}

Status compact(Conn& conn) {
  // Merging the index first frees pages that VACUUM then drops. In WAL mode the rebuilt file goes
  // through the log, so the checkpoint has to come last.
  return conn.exec_script(
      "INSERT INTO messages_fts(messages_fts) VALUES('optimize');"
      "VACUUM;"
      "PRAGMA wal_checkpoint(TRUNCATE);");
}

Result<bool> mostly_free(Conn& conn) {
  // Multiplying avoids a rounded division: of 1000 pages, 101 free give 1010 > 1000 and true,
  // while 100 free give false.
  return conn.query_one<bool>("SELECT freelist_count * 10 > page_count FROM pragma_freelist_count, pragma_page_count");
}

Result<std::int64_t> delete_account_step(Conn& conn, std::int64_t account_id, std::int64_t step) {
  VL_CHECK(conn.exec("DELETE FROM drafts WHERE account_id = ?1", account_id));
  VL_CHECK(conn.exec("DELETE FROM outbox WHERE account_id = ?1", account_id));
  // A step below 1 would skip straight to the final deletion, whose cascades drop threads without taking
  // them out of the view counters.
  auto ids = VL_TRY(conn.query<std::int64_t>("SELECT id FROM threads WHERE account_id = ?1 LIMIT ?2", account_id,
                                             std::max<std::int64_t>(step, 1)));
  if (!ids.empty()) {
    for (auto id : ids) {
      // The refresh must see the thread without messages but with its row still there, so it
      // stands between the two deletions.
      VL_CHECK(conn.exec("DELETE FROM messages WHERE thread_id = ?1", id));
      VL_CHECK(refresh_thread(conn, id));
      VL_CHECK(conn.exec("DELETE FROM threads WHERE id = ?1", id));
    }
    // A short batch still answers above 0: 250 threads at a step of 100 give 100, 100, 50, and
    // only the fourth call reaches the final deletion and returns 0.
    return static_cast<std::int64_t>(ids.size());
  }
  VL_CHECK(conn.exec("DELETE FROM messages WHERE account_id = ?1", account_id));
  VL_CHECK(conn.exec("DELETE FROM labels WHERE account_id = ?1", account_id));
  for (const auto prefix : settings::kPerAccount)
    VL_CHECK(conn.exec("DELETE FROM settings WHERE key = ?1", settings::of_account(prefix, account_id)));
  VL_CHECK(conn.exec("DELETE FROM accounts WHERE id = ?1", account_id));
  return 0;
}

}  // namespace vorlane::store
