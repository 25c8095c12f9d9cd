#pragma once
// Blocked senders: one address ("a@b.c") or a whole domain ("@b.c"). Blocking trashes the stored mail
// from it as one undoable action; sync trashes what arrives from it later (trash_if_blocked).
//
//   auto token = VL_TRY(actions::block_sender(ctx, " News@Shop.example "));  // blocks "news@shop.example"
//   VL_TRY(actions::trash_if_blocked(conn, message_id));                    // sync, per stored message
#include <cstdint>
#include <string_view>
#include <vector>

#include "actions/changes.h"
#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "store/mail.h"
#include "types/records.h"

namespace vorlane::actions {

// The trash operations of the messages, in their order: add TRASH, then remove INBOX, each only where needed.
std::vector<LabelOp> trash_message_ops(const std::vector<store::TrashTarget>& messages);

// Blocks the trimmed, lower-cased sender and trashes its stored mail of every account ("Blocked.").
// Errors: InvalidInput "bad sender {as given}" (no at sign, ending with it, or holding white space); Db.
Result<UndoToken> block_sender(Ctx& ctx, std::string_view sender);
// Whether the address, or the domain after its last at sign, is blocked.
// Errors: Db.
Result<bool> is_blocked(store::Conn& conn, std::string_view address);
// Trashes a stored message from a blocked sender and queues that for the server; no undo entry, no event
// (the caller's batch commits and announces). False when it did nothing.
// Errors: Db.
Result<bool> trash_if_blocked(store::Conn& conn, std::int64_t message_id);

}  // namespace vorlane::actions
