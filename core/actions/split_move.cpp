/*
 * Moves threads to a split the user chose and makes the move undoable. For each thread it reads
 * the old decisions and the sender's history, records a triage example, then overwrites the
 * decisions and refreshes the thread row. The old values gather in one SplitMoveInverse, stored as
 * JSON in the same transaction, so an unknown split or thread leaves nothing half moved.
 */
#include <set>
#include <unordered_set>

#include "actions/actions.h"
#include "base/clock.h"
#include "store/mail.h"
#include "store/threads.h"
#include "triage/examples.h"
#include "triage/moves.h"
#include "triage/signals.h"
#include "triage/splits.h"

namespace vorlane::actions {

Result<UndoToken> move_to_split(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view split_id) {
  // A second mention would record the first one's result as "before", and the undo would keep it.
  std::vector<std::int64_t> threads;
  std::unordered_set<std::int64_t> seen;
  for (auto t : thread_ids)
    if (seen.insert(t).second) threads.push_back(t);

  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    const auto split = VL_TRY(triage::get_split(conn, split_id));
    if (!split) return fail(Error::not_found("split " + std::string(split_id)));
    const std::string target(split_id);
    const std::string reason = "You moved this to " + split->name + ".";
    triage::SplitMoveInverse inv;
    inv.thread_ids = threads;
    for (auto t : threads) {
      auto messages = VL_TRY(store::thread_decisions(conn, t));
      if (messages.empty()) return fail(Error::not_found("thread " + std::to_string(t)));
      // The message that stands for the thread's sender: the first not sent from the account's own
      // address, or the first of all when the user wrote every one.
      const store::MessageDecision* anchor = &messages.front();
      for (const auto& m : messages) {
        if (m.from_email != m.account_email) {
          anchor = &m;
          break;
        }
      }
      // Read before record_example, so the inverse holds the sender's split from before this
      // thread's example.
      const auto history = VL_TRY(triage::signals::sender(conn, anchor->account_id, anchor->from_email));
      inv.senders.push_back({anchor->account_id, anchor->from_email, history.moved_split});
      inv.example_ids.push_back(VL_TRY(triage::record_example(conn, anchor->id, triage::source::kMove, target)));
      VL_CHECK(store::set_thread_triage(conn, t, target, reason, 1.0));
      // `messages` was loaded before set_thread_triage, so these are still the old values. Moving
      // the strings out is fine here because `anchor` is no longer used.
      for (auto& m : messages)
        inv.messages.push_back({m.id, std::move(m.split_id), std::move(m.reason), m.confidence});
      VL_CHECK(store::refresh_thread(conn, t));
    }
    const std::int64_t created_at = std::max<std::int64_t>(now_ms(), 0);
    // Keeps tokens apart when two moves fall in the same millisecond.
    const auto seq = triage::UNDO_SEQ.fetch_add(1);
    token = UndoToken{triage::split_move_token(created_at, seq), "Moved to " + split->name + ".",
                      created_at + kSplitMoveUndoMs};
    VL_CHECK(insert_undo(conn, token, created_at, vorlane::to_json(inv)));
    VL_CHECK(tx.commit());
  }
  triage::emit_threads(ctx, std::set<std::int64_t>(threads.begin(), threads.end()));
  return token;
}

}  // namespace vorlane::actions
