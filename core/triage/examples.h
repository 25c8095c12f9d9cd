#pragma once
// Triage's training examples and what the user has done with each sender (triage_examples, triage_senders).
// Every function runs on the caller's connection and inside its transaction, so an example, its sender
// change and the action that caused them commit together.
//
//   auto id = VL_TRY(triage::record_example(conn, message_id, triage::source::kStar, std::nullopt));
//   VL_CHECK(triage::forget_example(conn, id));   // the undo: the sender's star count goes back
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/db.h"
#include "triage/signals.h"

namespace vorlane::triage {

namespace source {
inline constexpr std::string_view kMove = "move";
inline constexpr std::string_view kReply = "reply";
inline constexpr std::string_view kStar = "star";
inline constexpr std::string_view kUnsubscribe = "unsubscribe";
inline constexpr std::string_view kArchiveUnread = "archive_unread";
}  // namespace source

// Records that the message belongs in `split` (or the source's default split) and updates its sender's row;
// answers the new example's id.
// Errors: NotFound "message {id}"; InvalidInput "a move needs a split", "unknown example source {s}"
// (nothing written); Db.
Result<std::int64_t> record_example(store::Conn& conn, std::int64_t message_id, std::string_view source,
                                    const std::optional<std::string>& split);
// Deletes the example and takes back its sender count (never below 0); a missing example is already forgotten.
// Errors: Db.
Status forget_example(store::Conn& conn, std::int64_t example_id);
// The split of the message's newest "move" example.
// Errors: Db.
Result<std::optional<std::string>> moved_example(store::Conn& conn, std::int64_t message_id);
// Learns from a message the user sent (facts of it): its To and Cc addresses become contacts (and replied
// when it answers a message), the message it answers gets a "reply" example, and the thread's other
// messages sorted away from people (unless moved by hand) come back to people. Answers whether any of
// those other messages changed; the caller refreshes the thread.
// Errors: Db.
Result<bool> learn_from_sent(store::Conn& conn, std::int64_t message_id, const signals::MsgFacts& facts);
// The number of examples of each split (splits without examples absent).
// Errors: Db.
Result<std::map<std::string, std::int64_t>> example_counts(store::Conn& conn);
// Removes the account's examples and sender rows and the whole stored model (trained again from what remains).
// Errors: Db.
Status delete_account_data(store::Conn& conn, std::int64_t account_id);

}  // namespace vorlane::triage
