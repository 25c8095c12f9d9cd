/*
 * Builds undo tokens for moves between splits and reverts a move from its stored JSON. The entry
 * is parsed and its kind checked before the first write; the threads are refreshed only after
 * their messages have their old decisions back. An error returns midway, so the caller must then
 * roll its transaction back.
 */
#include "triage/moves.h"

#include <cstdio>
#include <set>

#include "store/mail.h"
#include "store/threads.h"
#include "triage/examples.h"

namespace vorlane::triage {

std::string split_move_token(std::int64_t created_at, std::uint64_t seq) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "split-%llx-%llx", static_cast<unsigned long long>(created_at),
                static_cast<unsigned long long>(seq));
  return buf;
}

Result<SplitMoveInverse> split_move_from_json(std::string_view text) {
  const auto j = VL_TRY(parse_json_unique<OrderedJson>(text));
  return from_value<SplitMoveInverse>(j);
}

Status set_moved_split(store::Conn& conn, std::int64_t account_id, std::string_view email,
                       const std::optional<std::string>& split_id) {
  VL_CHECK(conn.exec("UPDATE triage_senders SET moved_split = ?3 WHERE account_id = ?1 AND email = ?2", account_id,
                     email, split_id));
  return {};
}

Result<std::vector<std::int64_t>> undo_split_move(store::Conn& conn, std::string_view inverse_json) {
  auto inv = VL_TRY(split_move_from_json(inverse_json));
  if (inv.kind != kSplitMoveKind) return fail(Error::invalid_input("not a split move: " + inv.kind));
  for (const auto& m : inv.messages)
    VL_CHECK(store::set_message_decision(conn, m.id, m.split_id, m.reason, m.confidence));
  // A move example changes no sender count, so forgetting it only deletes it.
  for (auto id : inv.example_ids) VL_CHECK(forget_example(conn, id));
  // Two moved threads of one sender give entries like none, then "travel"; going backwards writes
  // "travel" first and ends on none.
  for (auto s = inv.senders.rbegin(); s != inv.senders.rend(); ++s)
    VL_CHECK(set_moved_split(conn, s->account_id, s->email, s->moved_split));
  for (auto t : inv.thread_ids) VL_CHECK(store::refresh_thread(conn, t));
  // Deleting examples cannot raise their newest creation time, so the worker's look notices this
  // undo by the absent model.
  VL_CHECK(conn.exec("DELETE FROM triage_model"));
  return std::move(inv.thread_ids);
}

}  // namespace vorlane::triage
