#pragma once
// Sending a draft: never at once. send queues one "send" outbox row due at the send time (at least 10 s
// ahead, or the later time asked for), makes the draft "scheduled" and logs an undo entry that cancels the
// send and expires at the send time. The outbox worker builds the message once, keeps its bytes in the row
// and transmits them; every later attempt, and Send again, transmits the same bytes under the same
// Message-ID, so a send in doubt can always be looked up in the sent mail instead of being sent twice.
//
//   UndoToken t = VL_TRY(compose::send(ctx, draft_id, std::nullopt));   // "Sent.", due in 10 s
//   VL_CHECK(compose::cancel_send(ctx, draft_id));                      // only while never tried
//   VL_CHECK(compose::decide_uncertain(ctx, draft_id, true));           // Send again, after "uncertain"
#include <cstdint>
#include <optional>
#include <string_view>

#include "actions/outbox_drain.h"
#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::compose {

// How long a send waits at least, to be taken back.
inline constexpr std::int64_t kSendDelayMs = 10'000;
// The Message-ID domain of an account whose address has no "@": a name no host can have.
inline constexpr std::string_view kFallbackDomain = "vorlane.invalid";

// When a send goes and how its undo entry reads: max(now + 10 s, send_at); "Scheduled." only when send_at
// lies later than now + 10 s, else "Sent.".
struct SendPlan {
  std::int64_t at = 0;
  std::string_view description;
  bool operator==(const SendPlan&) const = default;
};
SendPlan plan_send(std::int64_t now, std::optional<std::int64_t> send_at);

// Queues the draft's send (Message-ID "vl.{unique}@{domain}" fixed for every attempt), makes it
// "scheduled", logs the undo entry; publishes sendState "scheduled" after the commit.
// Errors: NotFound "draft {id}"; InvalidInput "draft {id} is {state}; cancel the send first", "add a
// recipient"; Json; Db (also for a missing account row).
Result<UndoToken> send(Ctx& ctx, std::int64_t draft_id, std::optional<std::int64_t> send_at, std::int64_t now);
Result<UndoToken> send(Ctx& ctx, std::int64_t draft_id, std::optional<std::int64_t> send_at);

// Takes back a send the worker has not tried yet: its row is cancelled and the draft is "editing" again
// without a send time; publishes sendState "cancelled".
// Errors: NotFound "draft {id}" (no such draft, or discarded); InvalidInput "too late to cancel: the message
// is sending or sent"; Db.
Status cancel_send(Ctx& ctx, std::int64_t draft_id);
// The same inside the caller's write transaction, without the event (the undo of a send runs it).
Status cancel_send_tx(store::Conn& conn, std::int64_t draft_id);

// Inside the transaction that marks a send done: the draft is "sent" and, if that changed its row, the
// removal of its provider copy is queued.
// Errors: Db.
Status send_succeeded(store::Conn& conn, std::int64_t draft_id);

// The user's decision on a send in doubt: Send again queues its row anew (draft "sending", sendState
// "scheduled"), Discard cancels it and discards the draft (sendState "cancelled").
// Errors: InvalidInput "this message is not waiting for Send again or Discard"; Db.
Status decide_uncertain(Ctx& ctx, std::int64_t draft_id, bool send_again);

// Runs a claimed "send" row: builds and keeps the bytes at the first attempt, marks the draft "sending",
// transmits. A failure that may have left the message anyway (Db, Provider, HistoryExpired) is maybe_sent.
actions::outbox::Outcome run_send(Ctx& ctx, const actions::outbox::OutboxRow& row);

// The outbox kinds of this module: "send", "draft_upsert" and "draft_delete".
actions::outbox::RowKinds outbox_kinds();

}  // namespace vorlane::compose
