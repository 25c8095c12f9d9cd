#pragma once
// The user's label actions on whole threads (archive, trash, read and unread, star, labels) and their undo.
// Each action is one write transaction: check the threads, compute the label operations, apply them,
// queue them in the outbox, log the inverse; after the commit one threadsChanged event and the UndoToken.
//
//   auto token = VL_TRY(actions::archive(ctx, {thread}));            // "Archived."
//   VL_CHECK(actions::undo(ctx, token.token));                        // labels back, the queued change cancelled
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/changes.h"
#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::actions {

// One label change of an action: add or remove the label on every message of each thread, or on its
// last message only.
struct LabelChange {
  std::string_view label;
  bool add = false;
  bool last_only = false;
};

// The shared body of trash, mark read and unread, add and remove label (one or two changes).
// Errors: InvalidInput "no threads"; NotFound "thread {id}"; Db.
Result<UndoToken> labels_action(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view description,
                                std::span<const LabelChange> changes);
// Removes INBOX ("Archived."); an inbox thread with unread mail teaches triage ("archive_unread").
// Errors: as labels_action.
Result<UndoToken> archive(Ctx& ctx, const std::vector<std::int64_t>& thread_ids);
// "Starred." for STARRED (which teaches triage), else "Labelled.".
// Errors: InvalidInput "bad label id {id}" (the id as given) for a blank id or one holding a space; as labels_action.
Result<UndoToken> add_label(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view label_id);
// "Label removed.".
// Errors: as add_label.
Result<UndoToken> remove_label(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view label_id);

// Errors: InvalidInput "no threads" for an empty list; NotFound "thread {id}" for the first missing one; Db.
Status check_threads(store::Conn& conn, const std::vector<std::int64_t>& thread_ids);
// Appends, thread by thread, an operation for every message not yet in the wanted state (only the last
// message with last_only), oldest first.
// Errors: Db.
Status label_ops(store::Conn& conn, const std::vector<std::int64_t>& thread_ids, std::string_view label_id, bool add,
                 bool last_only, std::vector<LabelOp>& out);
// One example per touched thread, for its newest message not sent by the account (for "archive_unread" only
// when the thread has unread mail); answers their ids in thread order.
// Errors: Db.
Result<std::vector<std::int64_t>> record_examples(store::Conn& conn, const std::vector<LabelOp>& ops,
                                                  std::string_view source);

// How long a move between splits can be undone.
inline constexpr std::int64_t kSplitMoveUndoMs = 30'000;
// Moves every message of the threads to the split ("You moved this to {name}.", confidence 1), records
// one move example per thread (its newest message from someone else, else its newest) with the sender's
// moved split, and logs an undo entry for 30 s under a "split-" token; local only, nothing is queued.
// A thread named twice is moved once, so the undo restores every message. threadsChanged after the commit.
// Errors: NotFound "split {id}", "thread {id}"; Db. All or nothing.
Result<UndoToken> move_to_split(Ctx& ctx, const std::vector<std::int64_t>& thread_ids, std::string_view split_id);

// How the undo entries of modules above this one are reverted: the cancel of a scheduled send belongs to
// the drafts (compose::cancel_send_tx), which the caller passes in.
struct UndoHooks {
  // Inside the undo's write transaction; its error ends the undo. None: such an entry is "not available".
  std::function<Status(store::Conn&, std::int64_t draft_id)> cancel_send;
};

// Reverts the undo entry once, in its own transaction, and publishes one event after the commit: sendState
// "cancelled" for a send, else threadsChanged. An entry whose expires_at equals `now` can still be undone.
// Errors: NotFound "undo token {token}" (never issued or already undone); InvalidInput "too late to undo";
// Json for an unreadable entry; InvalidInput "cancelling a send is not available" without the hook;
// those of hooks.cancel_send and triage::undo_split_move; Db.
Status undo(Ctx& ctx, std::string_view token, std::int64_t now, const UndoHooks& hooks = {});
Status undo(Ctx& ctx, std::string_view token, const UndoHooks& hooks = {});
// The newest entry neither undone nor expired at `now` (created_at, then token, descending).
// Errors: Db.
Result<std::optional<UndoToken>> last_undo(Ctx& ctx, std::int64_t now);
Result<std::optional<UndoToken>> last_undo(Ctx& ctx);

}  // namespace vorlane::actions
