#pragma once
// Snoozes: a thread hidden from the inbox until a time, then back on top as "woken". Purely local: no
// outbox row, the labels stay as they are (the thread row treats a snoozed thread as out of the inbox).
//
//   auto token = VL_TRY(actions::snooze(ctx, {thread}, now_ms() + 3'600'000));   // "Snoozed."
//   auto woken = VL_TRY(actions::wake_due_snoozes(ctx, now_ms()));              // the outbox worker, each cycle
//   VL_TRY(actions::wake_thread(conn, thread, now_ms()));                      // sync, for new inbox mail
#include <cstdint>
#include <utility>
#include <vector>

#include "actions/changes.h"
#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::actions {

// Errors: InvalidInput "snooze time is in the past" (until not later than now), "no threads"; NotFound
// "thread {id}"; Db.
Result<UndoToken> snooze(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::int64_t until);
// Ends the threads' snoozes without marking them woken ("Unsnoozed.").
// Errors: InvalidInput "no threads"; NotFound "thread {id}"; Db.
Result<UndoToken> unsnooze(Ctx& ctx, const std::vector<std::int64_t>& thread_ids);
// The snooze changes of the threads, in their order; a thread already in the wanted state has none.
// Errors: as check_threads; Db.
Result<std::vector<SnoozeChange>> snooze_ops(store::Conn& conn, const std::vector<std::int64_t>& thread_ids,
                                             bool snooze, std::int64_t until);

// Ends the thread's snooze and marks it woken at `now`; false (nothing changed) when it was not snoozed.
// Runs in the caller's write transaction. Errors: Db.
Result<bool> wake_thread(store::Conn& conn, std::int64_t thread_id, std::int64_t now);
// Wakes every thread whose snooze is due at `now`, in one transaction; publishes threadsChanged for them.
// Errors: Db.
Result<std::vector<std::int64_t>> wake_due_snoozes(Ctx& ctx, std::int64_t now);
// (thread id, woken_at) of every woken thread, most recently woken first.
// Errors: Db.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> woken_threads(Ctx& ctx);

}  // namespace vorlane::actions
