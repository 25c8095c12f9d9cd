/*
 * Changes labels on whole threads and takes such changes back. The public actions choose the label
 * changes, description and triage source and hand them to run, which applies the operations,
 * queues them in the outbox and logs their inverse in one write transaction. undo looks that entry
 * up by its token, and revert applies it or passes it to the triage or send code it belongs to.
 * Events go out after the write scope has ended, so listeners see committed data.
 */
#include "actions/actions.h"

#include <set>

#include "actions/outbox.h"
#include "base/clock.h"
#include "base/text.h"
#include "store/mail.h"
#include "triage/examples.h"
#include "triage/moves.h"

namespace vorlane::actions {
namespace {

// The steps every label action shares, inside one write transaction; `source` also teaches triage.
Result<UndoToken> run(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view description,
                      std::span<const LabelChange> changes, std::optional<std::string_view> source) {
  std::vector<std::int64_t> touched;
  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    VL_CHECK(check_threads(conn, thread_ids));
    Delta d;
    // Both changes are computed from the labels stored before apply runs, so the second does not
    // see the effect of the first. changes must hold one or two entries.
    VL_CHECK(label_ops(conn, thread_ids, changes[0].label, changes[0].add, changes[0].last_only, d.labels));
    if (changes.size() != 1)
      VL_CHECK(label_ops(conn, thread_ids, changes[1].label, changes[1].add, changes[1].last_only, d.labels));
    // Examples are recorded before apply, while the messages still carry their old labels. Their
    // ids go into the delta, so its inverse lists them as examples to forget.
    if (source) d.examples = VL_TRY(record_examples(conn, d.labels, *source));
    touched = VL_TRY(apply(conn, d));
    // The client ids are stored beside the inverse, which lets revert find this action's outbox
    // rows again. An error up to the commit returns early, with no event and no token.
    const auto client_ids = VL_TRY(outbox::enqueue_label_ops(conn, d.labels));
    token = VL_TRY(log_undo(conn, description, Inverse{d.inverse()}, client_ids, now_ms() + kUndoWindowMs));
    VL_CHECK(tx.commit());
  }
  ctx.emit(CoreEvent::threads_changed(std::move(touched)));
  return token;
}

Status check_label(std::string_view label_id) {
  if (text::is_blank(label_id) || label_id.find(' ') != std::string_view::npos)
    return fail(Error::invalid_input("bad label id " + std::string(label_id)));
  return {};
}

// What an undo reverted: the threads it touched, or the draft whose send it cancelled.
struct Reverted {
  std::vector<std::int64_t> threads;
  std::optional<std::int64_t> cancelled_send;
};

// Reverts a live entry and marks it undone.
Result<Reverted> revert(store::Conn& conn, std::string_view token, std::int64_t now, const UndoHooks& hooks) {
  auto row = VL_TRY((conn.query_opt<std::string, std::string, std::int64_t>(
      "SELECT inverse, outbox_client_ids, expires_at FROM undo_log WHERE token = ?1 AND undone = 0", token)));
  if (!row) return fail(Error::not_found("undo token " + std::string(token)));
  const auto& [inverse_text, client_ids_text, expires_at] = *row;
  if (expires_at < now) return fail(Error::invalid_input("too late to undo"));
  const auto parsed = VL_TRY(parse_json_unique<OrderedJson>(inverse_text));
  // A split move is stored in its own format, marked by "kind", and triage undoes it from the raw
  // text. It must be caught here because inverse_from_json accepts just "delta" and "cancelSend"
  // as "type".
  if (parsed.is_object()) {
    auto kind = parsed.find("kind");
    if (kind != parsed.end() && kind->is_string() && kind->get<std::string>() == triage::kSplitMoveKind) {
      auto threads = VL_TRY(triage::undo_split_move(conn, inverse_text));
      VL_CHECK(conn.exec("UPDATE undo_log SET undone = 1 WHERE token = ?1", token));
      return Reverted{std::move(threads), std::nullopt};
    }
  }
  const auto inverse = VL_TRY(inverse_from_json(inverse_text));
  if (const auto* cancel = std::get_if<CancelSend>(&inverse)) {
    // The hook works on the same connection, and the entry is marked after it succeeds, so a
    // failed cancel does not use up the token.
    if (!hooks.cancel_send) return fail(Error::invalid_input("cancelling a send is not available"));
    VL_CHECK(hooks.cancel_send(conn, cancel->draft_id));
    VL_CHECK(conn.exec("UPDATE undo_log SET undone = 1 WHERE token = ?1", token));
    return Reverted{{}, cancel->draft_id};
  }
  const Delta& d = std::get<Delta>(inverse);
  auto threads = VL_TRY(apply(conn, d));
  // The opposite operations are queued like a new change. Their client ids are dropped because an
  // undo writes no undo entry of its own.
  VL_CHECK(outbox::enqueue_label_ops(conn, d.labels));
  const auto ids = VL_TRY(from_json<std::vector<std::string>>(client_ids_text));
  for (const auto& id : ids) {
    // Rows of kind 'modify' keep their state, with the opposite operations queued above following
    // them; other rows are cancelled while still pending.
    VL_CHECK(conn.exec("UPDATE outbox SET state = 'cancelled', updated_at = ?2 "
                       "WHERE client_id = ?1 AND kind <> 'modify' AND state = 'pending'",
                       id, now));
  }
  VL_CHECK(conn.exec("UPDATE undo_log SET undone = 1 WHERE token = ?1", token));
  return Reverted{std::move(threads), std::nullopt};
}

}  // namespace

Status check_threads(store::Conn& conn, const std::vector<std::int64_t>& thread_ids) {
  if (thread_ids.empty()) return fail(Error::invalid_input("no threads"));
  for (auto id : thread_ids) {
    if (!VL_TRY(store::thread_account(conn, id))) return fail(Error::not_found("thread " + std::to_string(id)));
  }
  return {};
}

Status label_ops(store::Conn& conn, const std::vector<std::int64_t>& thread_ids, std::string_view label_id, bool add,
                 bool last_only, std::vector<LabelOp>& out) {
  for (auto thread : thread_ids) {
    for (auto& m : VL_TRY(store::label_targets(conn, thread, label_id, last_only))) {
      // Skipping messages already in the wanted state keeps the undo exact. Starring a thread of
      // three messages with one starred yields two operations, and the inverse unstars those two
      // and leaves the third alone.
      if (m.has_label == add) continue;
      out.push_back({m.message_id, std::move(m.provider_message_id), thread, std::string(label_id), add});
    }
  }
  return {};
}

Result<std::vector<std::int64_t>> record_examples(store::Conn& conn, const std::vector<LabelOp>& ops,
                                                  std::string_view source) {
  // The set gives one entry per thread in ascending id order. Threads without an operation are
  // missing from it, so archiving a thread that has no INBOX label teaches nothing.
  std::set<std::int64_t> threads;
  for (const auto& op : ops) threads.insert(op.t);
  std::vector<std::int64_t> out;
  const bool need_unread = source == triage::source::kArchiveUnread;
  for (auto t : threads) {
    auto message = VL_TRY(store::newest_received(conn, t, need_unread));
    if (message) out.push_back(VL_TRY(triage::record_example(conn, *message, source, std::nullopt)));
  }
  return out;
}

Result<UndoToken> labels_action(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view description,
                                std::span<const LabelChange> changes) {
  return run(ctx, thread_ids, description, changes, std::nullopt);
}

Result<UndoToken> archive(Ctx& ctx, const std::vector<std::int64_t>& thread_ids) {
  static constexpr LabelChange kArchive[] = {{"INBOX", false, false}};
  return run(ctx, thread_ids, "Archived.", kArchive, triage::source::kArchiveUnread);
}

Result<UndoToken> add_label(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view label_id) {
  VL_CHECK(check_label(label_id));
  const LabelChange change[] = {{label_id, true, false}};
  if (label_id == "STARRED") return run(ctx, thread_ids, "Starred.", change, triage::source::kStar);
  return run(ctx, thread_ids, "Labelled.", change, std::nullopt);
}

Result<UndoToken> remove_label(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view label_id) {
  VL_CHECK(check_label(label_id));
  const LabelChange change[] = {{label_id, false, false}};
  return run(ctx, thread_ids, "Label removed.", change, std::nullopt);
}

Status undo(Ctx& ctx, std::string_view token, std::int64_t now, const UndoHooks& hooks) {
  Reverted done;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    done = VL_TRY(conn.transact([&]() -> Result<Reverted> { return revert(conn, token, now, hooks); }));
  }
  if (done.cancelled_send) ctx.emit(CoreEvent::send_state(*done.cancelled_send, SendState::Cancelled));
  else ctx.emit(CoreEvent::threads_changed(std::move(done.threads)));
  return {};
}

Status undo(Ctx& ctx, std::string_view token, const UndoHooks& hooks) { return undo(ctx, token, now_ms(), hooks); }

Result<std::optional<UndoToken>> last_undo(Ctx& ctx, std::int64_t now) {
  std::optional<UndoToken> out;
  auto db = ctx.read();
  // The bounds match revert, so an entry returned for `now` passes its expiry check at the same
  // `now`. The token settles ties between entries logged in the same millisecond.
  VL_CHECK(db->each(
      "SELECT token, description, expires_at FROM undo_log WHERE undone = 0 AND expires_at >= ?1 "
      "ORDER BY created_at DESC, token DESC LIMIT 1",
      [&](const store::Row& r) { out = UndoToken{r.text(0), r.text(1), r.i64(2)}; }, now));
  return out;
}

Result<std::optional<UndoToken>> last_undo(Ctx& ctx) { return last_undo(ctx, now_ms()); }

}  // namespace vorlane::actions
