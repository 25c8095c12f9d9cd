#pragma once
// Change sets: what a mailbox action did to the store, written in one go and reverted by its inverse; the
// undo log that keeps the inverses; the one generator of unique ids.
//
//   actions::Delta d;
//   d.labels.push_back({.m = message, .p = "18c0...", .t = thread, .l = "INBOX", .a = false});
//   auto threads = VL_TRY(actions::apply(conn, d));             // inside the caller's write transaction
//   auto token = VL_TRY(actions::log_undo(conn, "Archived.", actions::Inverse{d.inverse()}, client_ids,
//                                         now_ms() + actions::kUndoWindowMs));
//
// JSON forms (stored in the undo log and the outbox): a LabelOp is {"m","p","t","l","a"}; a Delta is
// {"labels","snoozes","splits","blocked","examples","forget_examples"}, always written with all six keys
// in that order; an Inverse is {"type":"delta","delta":{...}} or {"type":"cancelSend","draft_id":n}.
// Reading rejects a key written twice; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "types/json.h"
#include "types/records.h"

namespace vorlane::actions {

// How long the mailbox actions can be undone.
inline constexpr std::int64_t kUndoWindowMs = 3'600'000;

// One label change on one message. All five keys are required when read.
struct LabelOp {
  std::int64_t m = 0;  // local message id
  std::string p;       // the provider's message id
  std::int64_t t = 0;  // local thread id
  std::string l;       // label id
  bool a = false;      // true adds the label, false removes it
  static constexpr auto fields() {
    return std::tuple{field("m", &LabelOp::m), field("p", &LabelOp::p), field("t", &LabelOp::t),
                      field("l", &LabelOp::l), field("a", &LabelOp::a)};
  }
  bool operator==(const LabelOp&) const = default;
};

// A thread's snooze time before and after (none: not snoozed). JSON [thread, before, after].
struct SnoozeChange {
  std::int64_t thread_id = 0;
  std::optional<std::int64_t> before, after;
  bool operator==(const SnoozeChange&) const = default;
};
// A message's triage split before and after (none: not classified). JSON [message, thread, before, after].
struct SplitChange {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
  std::optional<std::string> before, after;
  bool operator==(const SplitChange&) const = default;
};
// A blocked sender ("a@b.c" or "@b.c") added or removed. JSON [sender, add].
struct BlockedChange {
  std::string sender;
  bool add = false;
  bool operator==(const BlockedChange&) const = default;
};

struct Delta {
  std::vector<LabelOp> labels;
  std::vector<SnoozeChange> snoozes;
  std::vector<SplitChange> splits;
  std::vector<BlockedChange> blocked;
  std::vector<std::int64_t> examples;         // examples the action recorded (its inverse forgets them)
  std::vector<std::int64_t> forget_examples;  // examples apply deletes

  // The change set that reverts this one: label operations last first and flipped, the other changes
  // swapped, the recorded examples to be forgotten.
  Delta inverse() const;
  // The distinct threads of the label, snooze and split changes, ascending.
  std::vector<std::int64_t> threads() const;
  bool empty() const;
  bool operator==(const Delta&) const = default;
};

// What an undo entry reverts: a change set, or the scheduled send of a draft.
struct CancelSend {
  std::int64_t draft_id = 0;
  bool operator==(const CancelSend&) const = default;
};
using Inverse = std::variant<Delta, CancelSend>;

OrderedJson to_value(const Delta& d);
std::string to_json(const Delta& d);
std::string to_json(const Inverse& inv);
// Errors: Json (a missing list reads as empty).
Result<Delta> delta_from_value(const OrderedJson& j);
Result<Delta> delta_from_json(std::string_view text);
// Errors: Json (an unknown "type", a missing key).
Result<Inverse> inverse_from_json(std::string_view text);
// A JSON array of label operations.
// Errors: Json.
Result<std::vector<LabelOp>> label_ops_from_value(const OrderedJson& j);

// Writes the change set in order (labels, snoozes, splits, blocked senders, forgotten examples) and
// refreshes every touched thread; answers those threads ascending. Runs in the caller's write transaction.
// Errors: Db.
Result<std::vector<std::int64_t>> apply(store::Conn& conn, const Delta& delta);

// Inserts an undo entry (a fresh token, now as its creation time) and answers it as the page sees it.
// Errors: Db.
Result<UndoToken> log_undo(store::Conn& conn, std::string_view description, const Inverse& inverse,
                           const std::vector<std::string>& outbox_client_ids, std::int64_t expires_at);

// Inserts an undo entry as given (an inverse of another kind, such as a move between splits) with no
// outbox rows.
// Errors: Db.
Status insert_undo(store::Conn& conn, const UndoToken& token, std::int64_t created_at, std::string_view inverse_json);

// 36 lower-case hex digits: clock (ns), the low 16 bits of a process-wide counter, and a mix of both with the
// process id. Never repeats within a process.
std::string unique_id();
// The same from given parts (for tests of the layout).
std::string unique_id(std::uint64_t clock_ns, std::uint64_t counter, std::uint64_t pid);
// A Message-ID (no angle brackets) of mail the core writes: the prefix, a fresh unique_id, "@" and the
// domain of the account's address (the text after its last "@", empty when that is last), or
// `fallback_domain` for an address without one.
std::string message_id(std::string_view prefix, std::string_view account_email, std::string_view fallback_domain);

}  // namespace vorlane::actions
