/*
 * Queues a thread's unsubscribe request and archives the thread in one write transaction, without
 * touching the network. The request, the triage example, the label changes and the undo entry are
 * committed together, so a failure at any step queues nothing. Subscribers are told after the
 * commit.
 */
#include "actions/unsubscribe.h"

#include "actions/actions.h"
#include "actions/outbox.h"
#include "base/clock.h"
#include "context/ctx.h"
#include "store/mail.h"
#include "triage/examples.h"

namespace vorlane::actions {

Result<UndoToken> unsubscribe(Ctx& ctx, std::int64_t thread_id) {
  std::vector<std::int64_t> touched;
  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    VL_CHECK(check_threads(conn, {thread_id}));
    const auto headers = VL_TRY(store::newest_list_headers(conn, thread_id));
    if (!headers) return fail(Error::invalid_input("this thread has no unsubscribe link"));
    const auto unsub = Unsub::parse(headers->list_unsubscribe, headers->list_unsubscribe_post);
    if (!unsub) return fail(Error::invalid_input("no one-click or mailto unsubscribe; open the link instead"));
    // The parsed choice is stored as the row's payload, so the worker needs no headers later. Its
    // client id starts the list that the label rows join below, which ties the undo entry to every
    // row queued here.
    std::vector<std::string> client_ids{VL_TRY(outbox::enqueue(conn, headers->account_id, outbox::kind::kUnsubscribe,
                                                               "unsub:" + std::to_string(thread_id), unsub->to_json(),
                                                               0, std::nullopt, std::nullopt))};
    Delta d;
    d.examples.push_back(
        VL_TRY(triage::record_example(conn, headers->message_id, triage::source::kUnsubscribe, std::nullopt)));
    VL_CHECK(label_ops(conn, {thread_id}, "INBOX", false, false, d.labels));
    // Local labels change first; the same `d.labels` then become outbox rows for the server.
    touched = VL_TRY(apply(conn, d));
    for (auto& id : VL_TRY(outbox::enqueue_label_ops(conn, d.labels))) client_ids.push_back(std::move(id));
    token = VL_TRY(log_undo(conn, "Unsubscribed.", Inverse{d.inverse()}, client_ids, now_ms() + kUndoWindowMs));
    VL_CHECK(tx.commit());
  }
  ctx.emit(CoreEvent::threads_changed(std::move(touched)));
  return token;
}

}  // namespace vorlane::actions
