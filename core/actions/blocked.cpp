/*
 * Blocks senders and moves their mail to the trash. block_sender stores the sender and trashes the
 * mail already there as one undoable action, while trash_if_blocked does the trashing for a single
 * message on the caller's connection. Both build their operations with trash_message_ops and pass
 * them to apply and the outbox. Blocking and lookup both go through normalised, so they compare
 * the same form.
 */
#include "actions/blocked.h"

#include "actions/actions.h"
#include "actions/outbox.h"
#include "base/clock.h"
#include "base/text.h"

namespace vorlane::actions {
namespace {

std::string normalised(std::string_view sender) { return text::lower(text::trim_white_space(sender)); }

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  auto first = text::next_word(s, pos);
  return !first || first->size() != s.size();
}

}  // namespace

std::vector<LabelOp> trash_message_ops(const std::vector<store::TrashTarget>& messages) {
  std::vector<LabelOp> ops;
  for (const auto& m : messages) {
    if (!m.in_trash) ops.push_back({m.message_id, m.provider_message_id, m.thread_id, "TRASH", true});
    if (m.in_inbox) ops.push_back({m.message_id, m.provider_message_id, m.thread_id, "INBOX", false});
  }
  return ops;
}

Result<UndoToken> block_sender(Ctx& ctx, std::string_view sender) {
  const std::string s = normalised(sender);
  // The at sign test comes first and rules out an empty s, which back and front rely on.
  if (s.find('@') == std::string::npos || s.back() == '@' || has_white_space(s))
    return fail(Error::invalid_input("bad sender " + std::string(sender)));
  std::vector<std::int64_t> touched;
  UndoToken token;
  {
    auto db = ctx.write();
    store::Conn& conn = *db;
    auto tx = VL_TRY(conn.transaction());
    const bool known = VL_TRY(conn.query_opt<std::int64_t>("SELECT 1 FROM blocked_senders WHERE sender = ?1", s)).has_value();
    // A domain block matches the domain exactly: "@b.c" ends "x@b.c" but not "x@sub.b.c".
    const auto match = s.front() == '@' ? store::SenderMatch::EndsWith : store::SenderMatch::Is;
    Delta d;
    d.labels = trash_message_ops(VL_TRY(store::trash_targets(conn, match, s)));
    // A sender blocked before stays out of the delta, so undoing this second block does not lift
    // the first one.
    if (!known) d.blocked.push_back({s, true});
    touched = VL_TRY(apply(conn, d));
    const auto client_ids = VL_TRY(outbox::enqueue_label_ops(conn, d.labels));
    token = VL_TRY(log_undo(conn, "Blocked.", Inverse{d.inverse()}, client_ids, now_ms() + kUndoWindowMs));
    VL_CHECK(tx.commit());
  }
  ctx.emit(CoreEvent::threads_changed(std::move(touched)));
  return token;
}

Result<bool> is_blocked(store::Conn& conn, std::string_view address) {
  const std::string a = normalised(address);
  const auto at = a.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : a.substr(at);
  return VL_TRY(conn.query_opt<std::int64_t>("SELECT 1 FROM blocked_senders WHERE sender IN (?1, ?2)", a, domain))
      .has_value();
}

Result<bool> trash_if_blocked(store::Conn& conn, std::int64_t message_id) {
  const auto from = VL_TRY(store::message_sender(conn, message_id));
  if (!from || !VL_TRY(is_blocked(conn, from->email))) return false;
  Delta d;
  d.labels = trash_message_ops(VL_TRY(store::trash_targets(conn, message_id)));
  VL_CHECK(apply(conn, d));
  VL_CHECK(outbox::enqueue_label_ops(conn, d.labels));
  return true;
}

}  // namespace vorlane::actions
