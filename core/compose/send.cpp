/*
 * Carries a draft from the request to send through to its outcome. Sending only queues an outbox
 * row due after a short delay or at the chosen time; until the row has been tried, the send can be
 * cancelled and the draft edited again. When the row runs, run_send fixes the message bytes in it
 * before calling the provider, and send_settled then turns the outcome into the draft's state.
 * Draft state and outbox rows change together in one write transaction, and events go out only
 * after its commit. An outcome that leaves delivery in doubt waits for decide_uncertain.
 */
#include "compose/send.h"

#include <algorithm>
#include <string>
#include <utility>

#include "actions/changes.h"
#include "actions/outbox.h"
#include "base/clock.h"
#include "compose/build.h"
#include "compose/drafts.h"
#include "compose/mirror.h"

namespace vorlane::compose {
namespace {

namespace outbox = actions::outbox;
using outbox::Outcome;
using outbox::OutboxRow;
using outbox::Settle;

Outcome failed(Error e, bool maybe_sent = false) { return Outcome{std::move(e), maybe_sent}; }

// Whether a send that failed with this error may have reached the provider all the same. A failure before
// the request could leave (the access token, the connection) is a plain "not sent", retried as such.
bool maybe_sent(const Error& e) {
  using K = Error::Kind;
  const auto k = e.kind();
  // The unsent flag overrides the kind: a Provider error raised before the request left gives
  // false, the same kind without the flag gives true. Answering false for a message that did leave
  // would let it be treated as not sent and go out twice.
  return !e.is_unsent() && (k == K::Db || k == K::Provider || k == K::HistoryExpired);
}

// What a send's settled outcome makes of its draft.
Status send_settled(store::Conn& conn, const OutboxRow& row, Settle how) {
  // Works on the caller's connection and opens no transaction of its own. Outcomes other than
  // these three leave the draft's state as it is.
  const std::int64_t draft_id = outbox::draft_of(row);
  switch (how) {
    case Settle::Done: return send_succeeded(conn, draft_id);
    case Settle::Uncertain: return set_draft_state(conn, draft_id, state::kUncertain);
    case Settle::Failed: return set_draft_state(conn, draft_id, state::kFailed);
    default: return {};
  }
}

}  // namespace

SendPlan plan_send(std::int64_t now, std::optional<std::int64_t> send_at) {
  // The delay is a lower bound for every send, which leaves time to cancel. A requested time in
  // the past, or exactly at now + kSendDelayMs, counts as sending at once and gets "Sent."; one
  // millisecond later is "Scheduled.".
  const std::int64_t soonest = now + kSendDelayMs;
  if (send_at && *send_at > soonest) return {*send_at, "Scheduled."};
  return {soonest, "Sent."};
}

Result<UndoToken> send(Ctx& ctx, std::int64_t draft_id, std::optional<std::int64_t> send_at, std::int64_t now) {
  const SendPlan plan = plan_send(now, send_at);
  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    // The state check, the outbox row, the draft's new state and the undo entry share this
    // transaction. Any early return below skips the commit, so no draft is left scheduled without
    // a row to send it.
    auto tx = VL_TRY(conn.transaction());
    const Draft draft = VL_TRY(load_draft(conn, draft_id));
    if (draft.state != state::kEditing && draft.state != state::kFailed) return fail(not_editable(conn, draft_id));
    if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) return fail(Error::invalid_input("add a recipient"));
    const auto email = VL_TRY(conn.query_one<std::string>("SELECT email FROM accounts WHERE id = ?1", draft.account_id));
    // Chosen once, at queueing time, and stored in the row, so each run of that row sends under
    // the same Message-ID. It also makes the outbox key, which gives a failed draft sent again a
    // key of its own.
    const std::string message_id = actions::message_id("vl.", email, kFallbackDomain);
    std::optional<std::string> thread;
    if (draft.thread_id)
      thread = VL_TRY(conn.query_opt<std::string>("SELECT provider_thread_id FROM threads WHERE id = ?1", *draft.thread_id));
    OrderedJson payload = OrderedJson::object();
    payload["draft_id"] = draft_id;
    // The thread is recorded as it is now; run_send reads it from the payload, not from the draft.
    // A draft without a thread, or whose thread row is gone, stores null and is sent without one.
    payload["thread"] = thread ? OrderedJson(*thread) : OrderedJson(nullptr);
    const auto client_id = VL_TRY(outbox::enqueue(conn, draft.account_id, outbox::kind::kSend, "send:" + message_id,
                                                  payload, plan.at, std::nullopt, message_id));
    VL_CHECK(conn.exec("UPDATE drafts SET state = 'scheduled', send_at = ?2, updated_at = ?3 WHERE id = ?1", draft_id,
                       plan.at, now));
    token = VL_TRY(actions::log_undo(conn, plan.description, actions::CancelSend{draft_id}, {client_id}, plan.at));
    VL_CHECK(tx.commit());
  }
  // The writer handle went out of scope with the block above, so listeners are told after the
  // commit and without the writer being held.
  ctx.emit(CoreEvent::send_state(draft_id, SendState::Scheduled));
  return token;
}

Result<UndoToken> send(Ctx& ctx, std::int64_t draft_id, std::optional<std::int64_t> send_at) {
  return send(ctx, draft_id, send_at, now_ms());
}

Status cancel_send_tx(store::Conn& conn, std::int64_t draft_id) {
  const std::int64_t now = now_ms();
  // The outbox decides whether it is too late, not the draft's state. A count of zero leaves the
  // draft untouched.
  if (VL_TRY(outbox::cancel_untried_sends(conn, draft_id, now)) == 0) {
    VL_TRY(load_draft(conn, draft_id));  // a draft that does not exist is not one sent too early to take back
    return fail(Error::invalid_input("too late to cancel: the message is sending or sent"));
  }
  VL_CHECK(conn.exec("UPDATE drafts SET state = 'editing', send_at = NULL, updated_at = ?2 WHERE id = ?1", draft_id,
                     now));
  return {};
}

Status cancel_send(Ctx& ctx, std::int64_t draft_id) {
  {
    auto db = ctx.write();
    VL_CHECK(db->transact([&]() -> Status { return cancel_send_tx(*db, draft_id); }));
  }
  ctx.emit(CoreEvent::send_state(draft_id, SendState::Cancelled));
  return {};
}

Status send_succeeded(store::Conn& conn, std::int64_t draft_id) {
  const auto changed = VL_TRY(
      conn.exec("UPDATE drafts SET state = 'sent', updated_at = ?2 WHERE id = ?1", draft_id, now_ms()));
  // A missing draft changes no row and is skipped, because enqueue_draft_sync fails for one and
  // would turn a successful send into an error. The update above has no state condition; "sent" is
  // one of the states in which the queued delete may remove the draft's row.
  if (changed > 0) VL_CHECK(enqueue_draft_sync(conn, draft_id, outbox::kind::kDraftDelete));
  return {};
}

Status decide_uncertain(Ctx& ctx, std::int64_t draft_id, bool send_again) {
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    VL_CHECK(conn.transact([&]() -> Status {
      // Zero means no send of this draft awaits a decision, for instance when the choice arrives
      // twice; nothing is changed then.
      if (VL_TRY(outbox::decide_uncertain_sends(conn, draft_id, send_again, now_ms())) == 0)
        return fail(Error::invalid_input("this message is not waiting for Send again or Discard"));
      if (send_again) return set_draft_state(conn, draft_id, state::kSending);
      // discard_tx is used since it accepts a draft in whatever state, while delete_draft takes
      // only editable ones and would refuse an uncertain one.
      return discard_tx(conn, draft_id);
    }));
  }
  ctx.emit(CoreEvent::send_state(draft_id, send_again ? SendState::Scheduled : SendState::Cancelled));
  return {};
}

Outcome run_send(Ctx& ctx, const OutboxRow& row) {
  if (!row.rfc_message_id || row.rfc_message_id->empty())
    return failed(Error::invalid_input("send without Message-ID"));
  const std::int64_t draft_id = outbox::draft_of(row);
  std::string raw;
  // A row that ran before already holds its bytes, and these are sent again unchanged instead of
  // being rebuilt from the draft.
  if (row.mime) {
    raw.assign(row.mime->begin(), row.mime->end());
  } else {
    auto built = build_draft_mime(ctx, draft_id, *row.rfc_message_id);
    if (!built) return failed(std::move(built).error());
    raw = std::move(*built);
  }
  // From this commit on the message may leave: a restart finds the bytes and looks before sending again.
  {
    auto db = ctx.write();
    auto kept = db->transact([&]() -> Status {
      if (!row.mime) VL_CHECK(outbox::keep_mime(*db, row.id, raw));
      return set_draft_state(*db, draft_id, state::kSending);
    });
    // Failures up to this point, and a missing provider below, happen before send_raw is called,
    // so they are reported as certainly not sent.
    if (!kept) return failed(std::move(kept).error());
  }
  ctx.emit(CoreEvent::send_state(draft_id, SendState::Sending));
  auto provider = ctx.provider(row.account_id);
  if (!provider) return failed(std::move(provider).error());
  std::optional<std::string> thread;
  if (row.payload.is_object())
    if (auto it = row.payload.find("thread"); it != row.payload.end() && it->is_string()) thread = it->get<std::string>();
  auto sent = (*provider)->send_raw(raw, thread);
  if (sent) return {};
  // Judged before the next line moves the error away.
  const bool may_have_left = maybe_sent(sent.error());
  return failed(std::move(sent).error(), may_have_left);
}

actions::outbox::RowKinds outbox_kinds() {
  // Adapts a plain Status to an Outcome, with failures never marked as possibly sent. It is
  // captured by value because the callbacks outlive this function. The two draft-copy kinds have
  // no settle callback, so a failed upload or removal of the copy does not change the draft's
  // state through one.
  auto of = [](Status s) { return s ? Outcome{} : failed(std::move(s).error()); };
  return {
      {outbox::kind::kSend, &run_send, &send_settled},
      {outbox::kind::kDraftUpsert, [of](Ctx& ctx, const OutboxRow& row) { return of(sync_draft(ctx, row)); }, nullptr},
      {outbox::kind::kDraftDelete,
       [of](Ctx& ctx, const OutboxRow& row) { return of(delete_remote_draft(ctx, outbox::draft_of(row))); }, nullptr},
  };
}

}  // namespace vorlane::compose
