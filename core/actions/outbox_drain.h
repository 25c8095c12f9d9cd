#pragma once
// The outbox drain: the vl-outbox loop, one drain pass, and how each row's outcome is recorded.
//
//   auto kinds = actions::outbox::action_kinds();                                  // "modify", "unsubscribe"
//   for (auto& k : compose::outbox_kinds()) kinds.push_back(k);                    // "send", "draft_upsert", ...
//   std::thread t([ctx, kinds] { actions::outbox::run_outbox_loop(ctx, ctx->stop, kinds); });
//   auto n = VL_TRY(actions::outbox::drain_outbox_at(ctx, now_ms(), kinds));       // one pass, by hand
//
// What a row does is looked up by its kind in a table of RowKind, so modules above this one (compose, for
// sends and draft copies) add kinds without this module linking them. The write connection is held only to
// claim a row and to record its outcome, never while the provider or the network works. What a row's
// outcome leads to is decided by `settle`, apart from the store.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/outbox.h"
#include "actions/unsubscribe.h"
#include "base/error.h"
#include "base/wake.h"
#include "store/db.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::actions::outbox {

// How running a row ended: success (no error), or an error; `maybe_sent` when a send may have left anyway;
// `untouched` when nothing of the row reached the provider (it refused the row's first request for want
// of a sign-in), so the row may be handed back as never tried.
struct Outcome {
  std::optional<Error> error;
  bool maybe_sent = false;
  bool untouched = false;
};

// What `finish` makes of an outcome.
enum class Settle {
  Done,        // succeeded
  Uncertain,   // a send that may have left
  Failed,      // refused, or a transient failure that has used up its attempts
  Retry,       // back to pending after the backoff
  AwaitSignIn, // back to pending until the account signs in again; an untouched row keeps its attempt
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

// One kind of row: how it runs, and what its settled outcome changes beside the row.
struct RowKind {
  std::string_view name;
  // Runs the claimed row against the provider; holds no connection while the provider works.
  std::function<Outcome(Ctx&, const OutboxRow&)> run;
  // Inside finish's write transaction, after the row's own new state, for Done, Uncertain and Failed (none:
  // nothing more). An error rolls the whole outcome back and ends the pass.
  std::function<Status(store::Conn&, const OutboxRow&, Settle)> settled;
};
using RowKinds = std::vector<RowKind>;

// "modify" and "unsubscribe", whose one-click requests go through `net` (tests keep them on the machine).
RowKinds action_kinds(UnsubNet net = UnsubNet::system());

// Records the outcome of a claimed row and publishes its events. A failed "modify" row gives its labels
// back to the server's state; one whose payload cannot be read fails as it is (nothing to revert). A
// "send" row publishes sendState "sent", "uncertain" or "failed" (with the error text). A sign-in failure
// puts the account's other waiting rows (but sends never tried) behind the same backoff, so a signed-out
// account costs one refused request per step, not one per row.
// Errors: Db, and those of the kind's `settled`.
Status finish(Ctx& ctx, const OutboxRow& row, const Outcome& outcome, std::int64_t now, const RowKinds& kinds);

// After a new sign-in of the account: its waiting rows are due at `now` (sends never tried keep their
// time) and the sign-in error its rows met is forgotten.
// Errors: Db.
Status signed_in(Ctx& ctx, std::int64_t account_id, std::int64_t now);

// The text an uncertain send keeps while the sent mail does not show it.
inline constexpr std::string_view kNotInSentMail = "not found in sent mail; Send again or Discard";

// One pass. First the due uncertain rows: a send with a Message-ID is looked up in the sent mail
// ("rfc822msgid:{id}", at most 5): found, it is finished as sent and never transmitted again; not found
// (or the lookup failed) it stays uncertain with kNotInSentMail (or the failure's text) and the backoff.
// Any other uncertain row goes back to pending. Then every due pending row, one at a time, run by its
// kind (an unknown kind fails: InvalidInput "unknown outbox kind {kind}"). When it took any, tells
// subscribers that the status changed and wakes sync.
// An outcome the store refused to record (Db) is kept, its row still claimed, and recorded first by the
// next pass, before anything is claimed: what reached the server is recorded as such, never run again.
// Answers the number of rows taken. Errors: Db (rows already settled stay settled).
Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now, const RowKinds& kinds);
// The same with action_kinds().
Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now);
// The same with action_kinds(net).
Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now, const UnsubNet& net);

// The earliest time after `now` at which a waiting row (pending or uncertain) or a snooze falls due; none
// when nothing waits. Errors: Db.
Result<std::optional<std::int64_t>> next_due(Ctx& ctx, std::int64_t now);

// Recovery, then cycles: due snoozes are woken, then a drain pass. Between cycles it sleeps on
// `ctx->outbox_work` until a row or snooze is written, the next one falls due (next_due), or `stop` is set.
// Errors become `error` events; after a failed cycle the next comes after 500 ms, then after the outbox
// backoff, growing while the failures go on.
void run_outbox_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop, RowKinds kinds);
// The same with action_kinds().
void run_outbox_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop);

}  // namespace vorlane::actions::outbox
