/*
 * Hides threads until a time and brings them back, through rows in `snoozes` and `woken`. Snoozing
 * and unsnoozing share one path that computes the changes, applies them and logs their inverse in
 * a single write transaction, so the undo entry exists exactly when the change does. Waking
 * deletes the snooze row, leaves a woken mark instead and logs no undo. Events go out only after
 * the commit.
 */
#include "actions/snooze.h"

#include "actions/actions.h"
#include "base/clock.h"
#include "store/threads.h"

namespace vorlane::actions {
namespace {

Result<UndoToken> change(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, bool snoozing, std::int64_t until,
                         std::string_view description) {
  std::vector<std::int64_t> touched;
  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    Delta d;
    d.snoozes = VL_TRY(snooze_ops(conn, thread_ids, snoozing, until));
    touched = VL_TRY(apply(conn, d));
    token = VL_TRY(log_undo(conn, description, Inverse{d.inverse()}, {}, now_ms() + kUndoWindowMs));
    VL_CHECK(tx.commit());
  }
  ctx.emit(CoreEvent::threads_changed(std::move(touched)));
  return token;
}

}  // namespace

Result<std::vector<SnoozeChange>> snooze_ops(store::Conn& conn, const std::vector<std::int64_t>& thread_ids,
                                             bool snoozing, std::int64_t until) {
  VL_CHECK(check_threads(conn, thread_ids));
  std::vector<SnoozeChange> out;
  for (auto t : thread_ids) {
    const auto current = VL_TRY(conn.query_opt<std::int64_t>("SELECT until FROM snoozes WHERE thread_id = ?1", t));
    // Compares against the stored time, so with `until` 900 a thread snoozed to 500 gives {t, 500,
    // 900}, an unsnoozed one {t, none, 900}, and one already at 900 nothing.
    if (snoozing && current != until) out.push_back({t, current, until});
    if (!snoozing && current) out.push_back({t, current, std::nullopt});
  }
  return out;
}

Result<UndoToken> snooze(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::int64_t until) {
  if (until <= now_ms()) return fail(Error::invalid_input("snooze time is in the past"));
  return change(ctx, thread_ids, true, until, "Snoozed.");
}

Result<UndoToken> unsnooze(Ctx& ctx, const std::vector<std::int64_t>& thread_ids) {
  // The 0 is a filler: snooze_ops reads `until` only when snoozing.
  return change(ctx, thread_ids, false, 0, "Unsnoozed.");
}

Result<bool> wake_thread(store::Conn& conn, std::int64_t thread_id, std::int64_t now) {
  if (VL_TRY(conn.exec("DELETE FROM snoozes WHERE thread_id = ?1", thread_id)) == 0) return false;
  VL_CHECK(conn.exec("INSERT OR REPLACE INTO woken (thread_id, woken_at) VALUES (?1, ?2)", thread_id, now));
  // Must follow both writes, since the thread row is rebuilt from the snooze state they leave.
  VL_CHECK(store::refresh_thread(conn, thread_id));
  return true;
}

Result<std::vector<std::int64_t>> wake_due_snoozes(Ctx& ctx, std::int64_t now) {
  std::vector<std::int64_t> woken;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    // Nothing due is the common case of every cycle: one read, no transaction.
    if (!VL_TRY(conn.query_opt<std::int64_t>("SELECT thread_id FROM snoozes WHERE until <= ?1 LIMIT 1", now))) return woken;
    auto tx = VL_TRY(conn.transaction());
    // Takes a snooze due exactly at `now`; next_due looks only after `now`, so between them no due
    // time is skipped.
    for (auto t : VL_TRY(conn.query<std::int64_t>("SELECT thread_id FROM snoozes WHERE until <= ?1 ORDER BY thread_id", now))) {
      if (VL_TRY(wake_thread(conn, t, now))) woken.push_back(t);
    }
    VL_CHECK(tx.commit());
  }
  if (!woken.empty()) ctx.emit(CoreEvent::threads_changed(woken));
  return woken;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> woken_threads(Ctx& ctx) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto db = ctx.read();
  VL_CHECK(db->each("SELECT thread_id, woken_at FROM woken ORDER BY woken_at DESC, thread_id DESC",
                    [&](const store::Row& r) { out.emplace_back(r.i64(0), r.i64(1)); }));
  return out;
}

}  // namespace vorlane::actions
