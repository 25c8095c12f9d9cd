#pragma once
// What a move of threads between splits changed, as its undo entry keeps it, and how that is reverted.
// The move itself is actions::move_to_split, which owns the undo log.
//
//   triage::SplitMoveInverse inv{.thread_ids = {7}};
//   inv.messages.push_back({id, before.split_id, before.reason, before.confidence});
//   ... the undo, inside the undo's write transaction:
//   auto threads = VL_TRY(triage::undo_split_move(conn, to_json(inv)));
//
// JSON (compact, keys in this order, every key written, absent values as null): {"kind":"split_move","messages":
// [{"id","splitId","reason","confidence"}],"exampleIds":[..],"senders":[{"accountId","email","movedSplit"}],
// "threadIds":[..]}. Reading: the five keys of the entry, a message's id and a sender's account and
// address are required; a key given twice fails.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "types/json.h"

namespace vorlane::triage {

// A message's decision before the move (none: not classified).
struct PrevMessage {
  std::int64_t id = 0;
  std::optional<std::string> split_id, reason;
  std::optional<double> confidence;
  static constexpr auto fields() {
    using T = PrevMessage;
    return std::tuple{field("id", &T::id), field("splitId", &T::split_id), field("reason", &T::reason),
                      field("confidence", &T::confidence)};
  }
  bool operator==(const PrevMessage&) const = default;
};

// A sender's moved split before the move (none: no row, or no moved split).
struct PrevSender {
  std::int64_t account_id = 0;
  std::string email;  // lower-cased
  std::optional<std::string> moved_split;
  static constexpr auto fields() {
    using T = PrevSender;
    return std::tuple{field("accountId", &T::account_id), field("email", &T::email),
                      field("movedSplit", &T::moved_split)};
  }
  bool operator==(const PrevSender&) const = default;
};

inline constexpr std::string_view kSplitMoveKind = "split_move";

struct SplitMoveInverse {
  std::string kind = std::string(kSplitMoveKind);
  std::vector<PrevMessage> messages;      // thread by thread in request order, newest message first
  std::vector<std::int64_t> example_ids;  // the move example of each thread
  std::vector<PrevSender> senders;        // one per thread
  std::vector<std::int64_t> thread_ids;   // as moved
  static constexpr auto fields() {
    using T = SplitMoveInverse;
    return std::tuple{field("kind", &T::kind), field("messages", &T::messages), field("exampleIds", &T::example_ids),
                      field("senders", &T::senders), field("threadIds", &T::thread_ids)};
  }
  bool operator==(const SplitMoveInverse&) const = default;
};

// Counts the moves of this process; with the creation time it makes each move's undo token.
inline std::atomic<std::uint64_t> UNDO_SEQ{0};
// "split-{created_at hex}-{seq hex}", lower case, no leading zeros.
std::string split_move_token(std::int64_t created_at, std::uint64_t seq);

// Errors: Json naming the key (missing, twice, or of the wrong kind).
Result<SplitMoveInverse> split_move_from_json(std::string_view text);

// Puts every message's decision back, forgets the move's examples, gives each sender its moved split back
// (last first, so the value from before the whole move wins), refreshes the threads and drops the stored
// model (trained again from the remaining examples). Runs on the caller's connection and transaction;
// answers the entry's thread ids.
// Errors: Json; InvalidInput "not a split move: {kind}"; Db.
Result<std::vector<std::int64_t>> undo_split_move(store::Conn& conn, std::string_view inverse_json);

// Sets the sender's moved split (none clears it); a sender without a row is left without one.
// Errors: Db.
Status set_moved_split(store::Conn& conn, std::int64_t account_id, std::string_view email,
                       const std::optional<std::string>& split_id);

}  // namespace vorlane::triage
