#pragma once
// Drafts: messages being written, one drafts row each. Every save, attached file and discard changes the row
// in one write transaction and queues the provider copy's update ("draft_upsert") or removal
// ("draft_delete") in the outbox under the key "draft:{id}"; at most one upsert per draft waits pending,
// since the worker reads the draft when it runs. Only "editing" and "failed" drafts can be changed.
//
//   Draft d = VL_TRY(compose::save_with(ctx, input, std::nullopt));   // no id: a new draft
//   input.id = d.id; VL_TRY(compose::save_with(ctx, input, std::nullopt));
//   VL_TRY(compose::delete_draft(ctx, d.id));                          // "deleted" until its delete row runs
//   DraftData data = VL_TRY(compose::load_data(*ctx.read(), d.id));    // for the message builder
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "compose/draft_attachments.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::compose {

namespace state {
inline constexpr std::string_view kEditing = "editing";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kDeleted = "deleted";
}  // namespace state

// A draft as the message builder needs it.
struct DraftData {
  std::string account_email;
  std::optional<std::string> account_name;
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::vector<EmailAddress> bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::vector<Att> attachments;
  std::optional<std::string> in_reply_to;  // Message-IDs without angle brackets
  std::vector<std::string> references;
  std::optional<std::string> provider_thread_id;
  std::optional<std::string> provider_draft_id;
  std::string state;
  std::int64_t account_id = 0;
};

// Creates (no id) or updates the draft, replacing its attachment list with `initial` when given, then
// merging the input's uploads when it carries a list; queues its upsert; answers the draft as stored.
// Errors: InvalidInput "no account to send from", "the draft and the mail it answers are in different
// accounts", "a draft cannot move to another account", "{filename} is not valid base64", those of check_size
// when uploads come (the list they join), and the errors of not_editable; Json (the stored attachment list);
// Db.
Result<Draft> save_with(Ctx& ctx, const DraftInput& input, std::optional<std::vector<DraftAttachment>> initial);
// The body of save_with, in the caller's write transaction.
Result<Draft> save_draft_tx(store::Conn& conn, const DraftInput& input,
                            std::optional<std::vector<DraftAttachment>> initial);
// Errors: NotFound "draft {id}" (missing or deleted); Json; Db.
Result<Draft> get_draft(Ctx& ctx, std::int64_t draft_id);
// Every draft of every account but deleted and sent ones, newest updated first (ties: larger id first).
// Errors: Json; Db.
Result<std::vector<Draft>> list_drafts(Ctx& ctx);
// Discards an editable draft.
// Errors: those of not_editable; Db.
Status delete_draft(Ctx& ctx, std::int64_t draft_id);
// Appends the file at `path` (a regular file, symbolic links followed) to an editable draft by its path.
// Errors: Io (the path's metadata); InvalidInput "{path} is not a file"; those of check_size (the draft's list
// with the file); those of not_editable; Json; Db.
Result<Draft> attach_file(Ctx& ctx, std::int64_t draft_id, const std::string& path);

// Sends an editable draft from another account at once: a copy of its content under that account replaces
// it in one transaction, so choosing another From never leaves the draft discarded with nothing saved. The
// same account answers the draft unchanged.
// Errors: NotFound "account {id}"; InvalidInput "the draft and the mail it answers are in different accounts"
// (a reply stays with its mail's account); those of not_editable; Json; Db.
Result<Draft> change_account(Ctx& ctx, std::int64_t draft_id, std::int64_t account_id);

// Errors: NotFound "draft {id}" (missing or deleted); Json; Db.
Result<Draft> load_draft(store::Conn& conn, std::int64_t draft_id);
// A row of kDraftColumns: the draft without its attachment fields, and its attachments_json text.
Result<std::pair<Draft, std::string>> draft_row(const store::Row& row);
// The column's JSON array of addresses; text that is not one reads as no addresses.
// Errors: Db (a column that cannot be read as text).
Result<std::vector<EmailAddress>> addrs_json(const store::Row& row, int column);
// Errors: NotFound "draft {id}" (missing or deleted); InvalidInput; Json; Db.
Result<DraftData> load_data(store::Conn& conn, std::int64_t draft_id);
// Marks the draft deleted whatever its state, cancels its pending upserts and queues its delete.
// Errors: Db.
Status discard_tx(store::Conn& conn, std::int64_t draft_id);
// The error for a draft that cannot be changed: InvalidInput "draft {id} is {state}; cancel the send first",
// or NotFound "draft {id}" when it is missing, deleted or unreadable.
Error not_editable(store::Conn& conn, std::int64_t draft_id);
// Errors: InvalidInput "the draft and the mail it answers are in different accounts", "a draft cannot move
// to another account"; Db.
Status check_account(store::Conn& conn, std::int64_t account_id, const DraftInput& input);
// The account of a row of `table`, which is "threads" or "messages" (a constant, never outside input).
// Errors: Db.
Result<std::optional<std::int64_t>> owner_of(store::Conn& conn, std::string_view table, std::int64_t id);
// Sets state and updated_at unless the draft is deleted.
// Errors: Db.
Status set_draft_state(store::Conn& conn, std::int64_t draft_id, std::string_view state);
// "draft:{id}", the outbox key of the draft's copy rows.
std::string draft_key(std::int64_t draft_id);
// Queues "draft_upsert" or "draft_delete" for the draft unless one of that kind is already pending.
// Errors: Db (also for a missing draft).
Status enqueue_draft_sync(store::Conn& conn, std::int64_t draft_id, std::string_view kind);

}  // namespace vorlane::compose
