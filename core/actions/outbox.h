#pragma once
// The outbox: every change that must reach the provider, written as one row in the same transaction as the
// local change and replayed later by the outbox worker. Rows sharing an op_key run one after the other in
// insertion order; a failed attempt waits a jittered exponential backoff.
//
//   // inside an action's write transaction:
//   auto ids = VL_TRY(outbox::enqueue_label_ops(conn, delta.labels));   // merged into the thread's pending row
//   // the worker:
//   while (auto row = VL_TRY(outbox::claim(ctx, outbox::state::kPending, now))) { ...run it... }
//   VL_CHECK(outbox::set_state(conn, row->id, outbox::state::kPending, outbox::retry_at(row->attempts, now),
//                              err.display(), now));
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actions/changes.h"
#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/json.h"

namespace vorlane::actions::outbox {

namespace state {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kClaimed = "claimed";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUncertain = "uncertain";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace state

namespace kind {
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kModify = "modify";
inline constexpr std::string_view kUnsubscribe = "unsubscribe";
inline constexpr std::string_view kDraftUpsert = "draft_upsert";
inline constexpr std::string_view kDraftDelete = "draft_delete";
}  // namespace kind

// "thread:{id}", the key of a thread's label changes.
std::string thread_key(std::int64_t thread_id);

// A claimed row, as the worker runs it.
struct OutboxRow {
  std::int64_t id = 0;
  std::string client_id;
  std::int64_t account_id = 0;
  std::string kind;
  nlohmann::json payload;  // null when the stored text is not JSON or holds a key twice
  std::optional<Error> payload_error;  // why the payload is null then (Json)
  std::int64_t attempts = 0;  // counting the claim that returned the row
  std::optional<std::vector<std::uint8_t>> mime;
  std::optional<std::string> rfc_message_id;
};

// The payload of a "modify" row: {"ops": [LabelOp, ...]}.
// Errors: Json (no "ops", a bad operation).
Result<std::vector<LabelOp>> modify_ops(const nlohmann::json& payload);
// The same from a claimed row; an unreadable stored payload is its Json error.
Result<std::vector<LabelOp>> modify_ops(const OutboxRow& row);
// The same from the stored text; a key written twice is a Json error.
Result<std::vector<LabelOp>> parse_modify_ops(std::string_view payload_text);

// Inserts a pending row (attempts 0, the payload as compact JSON, keys in their order) in the caller's transaction; answers its
// client id.
// Errors: Db.
Result<std::string> enqueue(store::Conn& conn, std::int64_t account_id, std::string_view kind,
                            std::string_view op_key, const OrderedJson& payload, std::int64_t not_before,
                            std::optional<std::vector<std::uint8_t>> mime, std::optional<std::string> rfc_message_id);

// Takes the oldest due row in `state` whose key has no earlier unfinished row (pending, claimed or uncertain;
// an earlier pending row not yet due blocks too): it becomes "claimed" with one more attempt. One statement.
// Errors: Db.
Result<std::optional<OutboxRow>> claim(store::Conn& conn, std::string_view state, std::int64_t now);
// The same under the write connection's lock.
Result<std::optional<OutboxRow>> claim(Ctx& ctx, std::string_view state, std::int64_t now);

// Sets the row's state, its not_before when given, last_error (none: NULL) and updated_at; a missing row is
// no error.
// Errors: Db.
Status set_state(store::Conn& conn, std::int64_t id, std::string_view state, std::optional<std::int64_t> not_before,
                 std::optional<std::string> last_error, std::int64_t now);

// What a claimed row keeps for its next attempts, written only while it is still claimed: a send's exact
// bytes, and the Message-ID a draft copy is created under (so a create whose answer was lost can be found).
// Errors: Db.
Status keep_mime(store::Conn& conn, std::int64_t id, std::string_view bytes);
Status keep_message_id(store::Conn& conn, std::int64_t id, std::string_view rfc_message_id);
// Once the copy's id is stored the create is settled: the row forgets the Message-ID it kept for it.
// Errors: Db.
Status forget_message_id(store::Conn& conn, std::int64_t id);
// The Message-IDs still kept by the rows of that key and kind, whatever their state: creates whose answer
// never arrived, so a copy may exist that nothing knows the id of.
// Errors: Db.
Result<std::vector<std::string>> kept_message_ids(store::Conn& conn, std::string_view op_key, std::string_view kind);

// Cancels the draft's sends that are pending and never tried; answers how many.
// Errors: Db.
Result<std::int64_t> cancel_untried_sends(store::Conn& conn, std::int64_t draft_id, std::int64_t now);
// The user's decision on the draft's uncertain sends: pending again (Send again) or cancelled (Discard), due
// now, last_error cleared, attempts kept; answers how many rows changed.
// Errors: Db.
Result<std::int64_t> decide_uncertain_sends(store::Conn& conn, std::int64_t draft_id, bool send_again, std::int64_t now);
// Cancels the pending rows of that key and kind.
// Errors: Db.
Status cancel_pending(store::Conn& conn, std::string_view op_key, std::string_view kind, std::int64_t now);
// Whether a row of that key and kind is pending.
// Errors: Db.
Result<bool> has_pending(store::Conn& conn, std::string_view op_key, std::string_view kind);

// The payload's draft_id; 0 when missing or not an integer.
std::int64_t draft_of(const OutboxRow& row);

// The delay before the next try after `attempts` tries: between half of and the whole of
// 1 s × 2^(attempts−1), capped at 300 s; the jitter comes from clock_ms.
std::int64_t backoff_delay(std::int64_t attempts, std::int64_t clock_ms);
// now + backoff_delay with the current clock.
std::int64_t retry_at(std::int64_t attempts, std::int64_t now);

// Start-up recovery, in one write transaction: claimed rows go back to pending, except sends whose bytes were
// stored (they may have left): those and their drafts become "uncertain"; done and cancelled rows older
// than 7 days go.
// Errors: Db.
Status recover_outbox(Ctx& ctx, std::int64_t now);

// Queues label operations as "modify" rows, one per thread (ascending), merged into the thread's newest row
// that was never tried: an operation already queued is dropped, an opposite one cancels it (a row left empty
// becomes "cancelled"). Answers the client ids of the rows carrying them. Runs in the caller's transaction.
// Errors: NotFound "thread {id}" for a thread without a row to merge into and no stored thread; Json for an
// unreadable pending payload; Db.
Result<std::vector<std::string>> enqueue_label_ops(store::Conn& conn, const std::vector<LabelOp>& ops);

// Lays the thread's unsent label changes (rows pending or claimed) over its labels again, after sync rewrote
// them from the server. Runs in the caller's transaction.
// Errors: Json for an unreadable payload; Db.
Status reapply_pending(store::Conn& conn, std::int64_t thread_id);

// Every string named in the payloads of the account's unfinished rows other than sends (message, thread and
// label ids among them), so sync holds back the server's state of those; an unreadable payload names nothing.
// Errors: Db.
Result<std::set<std::string>> pending_ids(store::Conn& conn, std::int64_t account_id);
// Rows of every account going out: claimed, uncertain, or pending and due by `now` (ms; the clock's time
// when left out). A send scheduled for later is not going out until it is due.
// Errors: Db.
Result<std::int64_t> count_unfinished(store::Conn& conn, std::int64_t now);
Result<std::int64_t> count_unfinished(store::Conn& conn);
// Drafts whose send may or may not have reached the server.
// Errors: Db.
Result<std::int64_t> count_uncertain_sends(store::Conn& conn);

}  // namespace vorlane::actions::outbox
