#pragma once
// The outbox worker: the vl-outbox loop, one drain pass, and how each row's outcome is recorded.
//
//   std::thread t([ctx] { actions::outbox::run_outbox_loop(ctx, ctx->stop); });   // Core::start_background
//   auto n = VL_TRY(actions::outbox::drain_outbox_at(ctx, now_ms()));              // one pass, by hand
//
// The write connection is held only to claim a row and to record its outcome, never while the provider
// or the network works. What a row's outcome leads to is decided by `settle`, apart from the store.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/outbox.h"
#include "actions/unsubscribe.h"
#include "base/error.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::actions::outbox {

// How running a row ended: success (no error), or an error; `maybe_sent` when a send may have left anyway.
struct Outcome {
  std::optional<Error> error;
  bool maybe_sent = false;
};

// What `finish` makes of an outcome.
enum class Settle {
  Done,        // succeeded
  Uncertain,   // a send that may have left
  Failed,      // refused, or a transient failure that has used up its attempts
  Retry,       // back to pending after the backoff
  AwaitSignIn, // back to pending without using up an attempt: the account must sign in again first
};

// A non-send row runs at most this many times on transient errors (Offline and sign-in waits aside).
inline constexpr std::int64_t kMaxAttempts = 12;

// `attempts` counts the claim that ran the row.
Settle settle(std::string_view kind, const Outcome& outcome, std::int64_t attempts);

// The provider calls that carry out a "modify" row's label operations.
struct ModifyPlan {
  struct Group {
    std::vector<std::string> ids;  // ascending
    std::vector<std::string> add, remove;
    bool operator==(const Group&) const = default;
  };
  std::vector<std::string> trash, untrash;  // in operation order
  std::vector<Group> groups;                // ordered by (add, remove)
  bool operator==(const ModifyPlan&) const = default;
};
ModifyPlan plan_modify(const std::vector<LabelOp>& ops);

// Records the outcome of a claimed row and publishes its events. A failed "modify" row gives its labels
// back to the server's state; one whose payload cannot be read fails as it is (nothing to revert).
// Errors: Db.
Status finish(Ctx& ctx, const OutboxRow& row, const Outcome& outcome, std::int64_t now);

// One pass: due uncertain rows, then every due pending row, one at a time; wakes sync when it took any.
// Answers the number of rows taken. Errors: Db (rows already settled stay settled).
Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now);
// The same with the way one-click requests reach the network (tests keep them on the machine).
Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now, const UnsubNet& net);

// Recovery, then every 500 ms: due snoozes are woken, then a drain pass. Errors become `error` events.
void run_outbox_loop(std::shared_ptr<Ctx> ctx, std::atomic<bool>& stop);

}  // namespace vorlane::actions::outbox
