/*
 * Creates, changes and deletes the splits that mail is sorted into, and has the mail of a deleted
 * split decided again. save_split validates its input before it asks for the write connection,
 * then writes the row and reads it back. delete_split removes the split and what refers to it,
 * hands the affected messages to the given Classify, commits, and only then publishes the changed
 * threads. decide_now is such a Classify and falls back to forget_decisions when there is no
 * embedder.
 */
#include "triage/splits.h"

#include "triage/decision.h"
#include "base/text.h"
#include "store/mail.h"
#include "store/threads.h"

namespace vorlane::triage {
namespace {

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so "é" (C3 A9) adds one for C3 and nothing for A9.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Trimmed, and none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = text::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::string> unique_id(store::Conn& conn, std::string_view name) {
  const std::string base = slug(name);
  std::string id = base;
  // With "travel" and "travel-2" taken, "Travel" gets "travel-3". The caller must hold the write
  // connection from here to its insert, or another writer could take the id in between.
  for (int n = 2; VL_TRY(get_split(conn, id)); ++n) id = base + "-" + std::to_string(n);
  return id;
}

}  // namespace

Result<std::vector<std::int64_t>> forget_decisions(store::Conn& conn, const std::shared_ptr<Embedder>&,
                                                   const std::vector<std::int64_t>& message_ids) {
  std::set<std::int64_t> threads;
  for (auto id : message_ids) {
    // Messages with neither split nor reason are skipped, so their threads are not reported. An id
    // listed twice is cleared the first time and skipped the second.
    auto thread = VL_TRY(conn.query_opt<std::int64_t>(
        "SELECT thread_id FROM messages WHERE id = ?1 AND (split_id IS NOT NULL OR triage_reason IS NOT NULL)", id));
    if (!thread) continue;
    VL_CHECK(store::set_message_decision(conn, id, std::nullopt, std::nullopt, std::nullopt));
    threads.insert(*thread);
  }
  // Refreshing waits until all messages are cleared, so a thread with several of them is refreshed
  // once, from their final state.
  for (auto t : threads) VL_CHECK(store::refresh_thread(conn, t));
  return std::vector<std::int64_t>(threads.begin(), threads.end());
}

std::string slug(std::string_view name) {
  std::string out;
  bool gap = false;
  // Bytes of non-ASCII characters all become separators, as the whole character would.
  for (char c : text::lower(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    // The hyphen is written only when a kept character follows, so separators at either end vanish
    // and runs collapse: " A & B!" gives "a-b".
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  }
  return out.empty() ? "split" : out;
}

Result<std::optional<Split>> get_split(store::Conn& conn, std::string_view id) {
  for (auto& s : VL_TRY(store::list_splits(conn)))
    if (s.id == id) return std::optional<Split>(std::move(s));
  return std::optional<Split>();
}

Result<Split> save_split(Ctx& ctx, const Split& split) {
  const std::string name(text::trim_white_space(split.name));
  if (name.empty() || scalar_count(name) > kMaxSplitName)
    return fail(Error::invalid_input("a split name is 1 to 40 characters"));
  const auto description = trimmed(split.description);
  if (description &&
      (scalar_count(*description) > kMaxSplitDescription || description->find('\n') != std::string::npos))
    return fail(Error::invalid_input("a split description is one sentence of at most 200 characters"));
  const auto query = trimmed(split.query);

  auto db = ctx.write();
  store::Conn& conn = *db;
  // A given id that matches no split is not an error; the insert below creates the split under
  // that id.
  const std::string id = split.id.empty() ? VL_TRY(unique_id(conn, name)) : split.id;
  const auto existing = VL_TRY(get_split(conn, id));
  if (existing && existing->builtin) {
    VL_CHECK(conn.exec("UPDATE splits SET name = ?2, position = ?3 WHERE id = ?1", id, name, split.position));
  } else {
    // On conflict the query and description are replaced too, so a caller changing only the name
    // must pass the old ones or they become NULL. The builtin column is left out of the update.
    VL_CHECK(conn.exec(
        "INSERT INTO splits (id, name, position, builtin, query, description) VALUES (?1, ?2, ?3, 0, ?4, ?5) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, position = excluded.position, "
        "query = excluded.query, description = excluded.description",
        id, name, split.position, query, description));
  }
  auto saved = VL_TRY(get_split(conn, id));
  if (!saved) return fail(Error::not_found("split " + id));
  return std::move(*saved);
}

Status delete_split(Ctx& ctx, std::string_view id, const Classify& classify) {
  const auto embedder = ctx.embedder();
  std::vector<std::int64_t> changed;
  {
    // This block ends the hold on the write connection before emit_threads runs. Any error return
    // inside it leaves before the commit, so no event goes out for a failed deletion.
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    const auto split = VL_TRY(get_split(conn, id));
    if (!split) return fail(Error::not_found("split " + std::string(id)));
    if (split->builtin) return fail(Error::invalid_input("built-in splits cannot be deleted"));
    VL_CHECK(conn.exec("DELETE FROM splits WHERE id = ?1", id));
    VL_CHECK(conn.exec("DELETE FROM triage_model WHERE split_id = ?1", id));
    VL_CHECK(conn.exec("DELETE FROM triage_examples WHERE split_id = ?1", id));
    VL_CHECK(conn.exec("UPDATE triage_senders SET moved_split = NULL WHERE moved_split = ?1", id));
    // The messages are found by the id they still carry from the deleted split. Classify runs
    // after the split, its model row, examples and sender links are gone, so its decisions no
    // longer draw on them.
    const auto messages = VL_TRY(conn.query<std::int64_t>("SELECT id FROM messages WHERE split_id = ?1 ORDER BY id", id));
    changed = VL_TRY(classify(conn, embedder, messages));
    VL_CHECK(tx.commit());
  }
  emit_threads(ctx, std::set<std::int64_t>(changed.begin(), changed.end()));
  return {};
}

void emit_threads(Ctx& ctx, const std::set<std::int64_t>& thread_ids) {
  if (thread_ids.empty()) return;
  ctx.emit(CoreEvent::threads_changed(std::vector<std::int64_t>(thread_ids.begin(), thread_ids.end())));
}

Result<std::vector<std::int64_t>> decide_now(store::Conn& conn, const std::shared_ptr<Embedder>& embedder,
                                             const std::vector<std::int64_t>& message_ids) {
  // The check also guards the dereference below. Forgotten messages have a NULL split_id, which is
  // what classify_pending selects on later.
  if (!embedder) return forget_decisions(conn, embedder, message_ids);
  return classify_messages(conn, *embedder, message_ids);
}

}  // namespace vorlane::triage
