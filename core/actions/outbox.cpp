/*
 * Keeps the outbox table: label changes and other provider-bound work go in as rows, are claimed
 * one at a time, and are settled by a state change. Nearly all the functions are a single SQL
 * statement on a connection the caller passes in, so the table itself holds the shared state and
 * the caller decides the transaction. A row normally goes from enqueue to claim to set_state, with
 * recover_outbox run at start-up to sort out rows left claimed. Label changes take a path of their
 * own: enqueue_label_ops folds them into a waiting row, and reapply_pending lays them over the
 * local store again.
 */
#include "actions/outbox.h"

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "store/mail.h"

namespace vorlane::actions::outbox {
namespace {

constexpr std::int64_t kPurgeAfterMs = 604'800'000;  // 7 days

// Collects string values at any depth. Iterating a JSON object yields its values, so keys are not
// collected, and numbers are passed over: {"ops":[{"m":7,"p":"18c0","l":"INBOX"}]} gives "18c0"
// and "INBOX".
void walk(const nlohmann::json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) walk(e, out);
  }
}

// Builds what parse_modify_ops reads back, so the two must agree on the "ops" key.
OrderedJson payload_of(const std::vector<LabelOp>& ops) {
  OrderedJson list = OrderedJson::array();
  for (const auto& op : ops) list.push_back(vorlane::to_value(op));
  OrderedJson j = OrderedJson::object();
  j["ops"] = std::move(list);
  return j;
}

}  // namespace

std::string thread_key(std::int64_t thread_id) { return "thread:" + std::to_string(thread_id); }

Result<std::vector<LabelOp>> modify_ops(const nlohmann::json& payload) {
  if (!payload.is_object()) return fail(Error::json("a modify payload is an object"));
  auto it = payload.find("ops");
  if (it == payload.end()) return fail(Error::json("key \"ops\" is missing"));
  return label_ops_from_value(OrderedJson(*it));
}

Result<std::vector<LabelOp>> modify_ops(const OutboxRow& row) {
  // Tested first because the payload is null in this case, and the object check would replace the
  // real reason with a vaguer one.
  if (row.payload_error) return fail(*row.payload_error);
  return modify_ops(row.payload);
}

Result<std::vector<LabelOp>> parse_modify_ops(std::string_view payload_text) {
  const auto j = VL_TRY(parse_json_unique<OrderedJson>(payload_text));
  if (!j.is_object()) return fail(Error::json("a modify payload is an object"));
  auto it = j.find("ops");
  if (it == j.end()) return fail(Error::json("key \"ops\" is missing"));
  return label_ops_from_value(*it);
}

// The client id is made here and returned, so the caller can refer to the row without knowing its
// database id.
Result<std::string> enqueue(store::Conn& conn, std::int64_t account_id, std::string_view kind,
                            std::string_view op_key, const OrderedJson& payload, std::int64_t not_before,
                            std::optional<std::vector<std::uint8_t>> mime, std::optional<std::string> rfc_message_id) {
  std::string client_id = unique_id();
  const std::int64_t now = now_ms();
  VL_CHECK(conn.exec(
      "INSERT INTO outbox (client_id, account_id, kind, op_key, payload, state, not_before, attempts, mime, "
      "rfc_message_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, 0, ?7, ?8, ?9, ?9)",
      client_id, account_id, kind, op_key, dump_json(payload),
      not_before, mime, rfc_message_id, now));
  return client_id;
}

// Choosing and marking happen in one UPDATE, so no other claim can take the row in between. With
// rows 4 and 5 under one key, where 4 is pending but not yet due and 5 is due, neither is taken,
// while a due row 6 under another key is. An earlier failed, done or cancelled row does not block.
Result<std::optional<OutboxRow>> claim(store::Conn& conn, std::string_view state, std::int64_t now) {
  std::optional<OutboxRow> out;
  VL_CHECK(conn.each(
      "UPDATE outbox SET state = 'claimed', attempts = attempts + 1, updated_at = ?3 "
      "WHERE state = ?1 AND id = (SELECT o.id FROM outbox o WHERE o.state = ?1 AND o.not_before <= ?2 "
      "AND NOT EXISTS (SELECT 1 FROM outbox e WHERE e.op_key = o.op_key AND e.id < o.id "
      "AND e.state IN ('pending', 'claimed', 'uncertain')) ORDER BY o.id LIMIT 1) "
      "RETURNING id, client_id, account_id, kind, payload, attempts, mime, rfc_message_id",
      [&](const store::Row& r) {
        OutboxRow row;
        row.id = r.i64(0);
        row.client_id = r.text(1);
        row.account_id = r.i64(2);
        row.kind = r.text(3);
        // Strict: of a key written twice, a lenient reader would silently keep one value.
        if (auto payload = parse_json_unique<nlohmann::json>(r.text_view(4))) {
          row.payload = std::move(*payload);
        } else {
          // The row is still returned, with the error in place of the payload. It is already
          // marked claimed by now, so the caller needs it in hand to settle it.
          row.payload_error = std::move(payload).error();
        }
        row.attempts = r.i64(5);
        if (!r.is_null(6)) row.mime = r.bytes(6);
        row.rfc_message_id = r.opt_text(7);
        out = std::move(row);
      },
      state, now, now));
  return out;
}

Result<std::optional<OutboxRow>> claim(Ctx& ctx, std::string_view state, std::int64_t now) {
  auto db = ctx.write();
  return claim(*db, state, now);
}

// A null not_before leaves the stored time alone through coalesce, whereas a null last_error
// overwrites the old text.
Status set_state(store::Conn& conn, std::int64_t id, std::string_view state, std::optional<std::int64_t> not_before,
                 std::optional<std::string> last_error, std::int64_t now) {
  VL_CHECK(conn.exec(
      "UPDATE outbox SET state = ?2, not_before = coalesce(?3, not_before), last_error = ?4, updated_at = ?5 "
      "WHERE id = ?1",
      id, state, not_before, last_error, now));
  return {};
}

// recover_outbox takes stored bytes as the sign that a claimed send may have left, and queues one
// without them again. The bytes therefore have to be stored before the request that sends them.
Status keep_mime(store::Conn& conn, std::int64_t id, std::string_view bytes) {
  const std::vector<std::uint8_t> blob(bytes.begin(), bytes.end());
  VL_CHECK(conn.exec("UPDATE outbox SET mime = ?2 WHERE id = ?1 AND state = 'claimed'", id, blob));
  return {};
}

Status keep_message_id(store::Conn& conn, std::int64_t id, std::string_view rfc_message_id) {
  VL_CHECK(conn.exec("UPDATE outbox SET rfc_message_id = ?2 WHERE id = ?1 AND state = 'claimed'", id, rfc_message_id));
  return {};
}

Status forget_message_id(store::Conn& conn, std::int64_t id) {
  VL_CHECK(conn.exec("UPDATE outbox SET rfc_message_id = NULL WHERE id = ?1", id));
  return {};
}

// Grouping lists an id shared by several rows once, placed by the oldest row holding it.
Result<std::vector<std::string>> kept_message_ids(store::Conn& conn, std::string_view op_key, std::string_view kind) {
  return conn.query<std::string>(
      "SELECT rfc_message_id FROM outbox WHERE op_key = ?1 AND kind = ?2 AND rfc_message_id IS NOT NULL "
      "GROUP BY rfc_message_id ORDER BY min(id)",
      op_key, kind);
}

// json_valid guards json_extract, which raises an error on malformed text and would fail the whole
// statement over one bad row.
Result<std::int64_t> cancel_untried_sends(store::Conn& conn, std::int64_t draft_id, std::int64_t now) {
  return conn.exec(
      "UPDATE outbox SET state = 'cancelled', updated_at = ?2 WHERE kind = 'send' AND state = 'pending' AND "
      "attempts = 0 AND json_valid(payload) AND json_extract(payload, '$.draft_id') = ?1",
      draft_id, now);
}

// Since attempts is kept, a send that has been claimed before does not count as untried
// afterwards, and cancel_untried_sends leaves it alone.
Result<std::int64_t> decide_uncertain_sends(store::Conn& conn, std::int64_t draft_id, bool send_again, std::int64_t now) {
  return conn.exec(
      "UPDATE outbox SET state = ?2, not_before = ?3, last_error = NULL, updated_at = ?3 WHERE kind = 'send' AND "
      "state = 'uncertain' AND json_valid(payload) AND json_extract(payload, '$.draft_id') = ?1",
      draft_id, send_again ? state::kPending : state::kCancelled, now);
}

// Unlike cancel_untried_sends, this also cancels pending rows that have already been tried and
// wait for a retry.
Status cancel_pending(store::Conn& conn, std::string_view op_key, std::string_view kind, std::int64_t now) {
  VL_CHECK(conn.exec("UPDATE outbox SET state = 'cancelled', updated_at = ?3 WHERE op_key = ?1 AND kind = ?2 AND "
                     "state = 'pending'",
                     op_key, kind, now));
  return {};
}

Result<bool> has_pending(store::Conn& conn, std::string_view op_key, std::string_view kind) {
  const auto row = VL_TRY(conn.query_opt<std::int64_t>(
      "SELECT 1 FROM outbox WHERE op_key = ?1 AND kind = ?2 AND state = 'pending' LIMIT 1", op_key, kind));
  return row.has_value();
}

std::int64_t draft_of(const OutboxRow& row) {
  if (!row.payload.is_object()) return 0;
  auto it = row.payload.find("draft_id");
  if (it == row.payload.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

std::int64_t backoff_delay(std::int64_t attempts, std::int64_t clock_ms) {
  // The shift is held to 0..20, so an attempts value of zero or a very large one can neither shift
  // by a negative amount nor overflow.
  const std::int64_t shift = std::min<std::int64_t>(std::max<std::int64_t>(attempts - 1, 0), 20);
  const std::int64_t base = std::min<std::int64_t>(std::int64_t{1000} << shift, 300'000);
  // The result is half plus a jitter of 0..half. After 1 attempt base is 1000, so the delay is 500
  // to 1000 ms; after 10 attempts 512000 is capped to 300000, giving 150000 to 300000 ms.
  const std::int64_t half = base / 2;
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  // Scrambles clock and attempts so that neighbouring milliseconds give unrelated delays, while
  // equal arguments give the same one. The arithmetic is unsigned because it relies on wrapping
  // around.
  std::uint64_t z = (static_cast<std::uint64_t>(std::max<std::int64_t>(clock_ms, 0)) ^ kGolden ^
                     static_cast<std::uint64_t>(attempts)) + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return half + static_cast<std::int64_t>(z % static_cast<std::uint64_t>(half | 1));
}

std::int64_t retry_at(std::int64_t attempts, std::int64_t now) { return now + backoff_delay(attempts, now_ms()); }

Status recover_outbox(Ctx& ctx, std::int64_t now) {
  auto db = ctx.write();
  store::Conn& conn = *db;
  return conn.transact([&]() -> Status {
    // The order of these statements matters, as each picks its rows by the claimed state. Sends
    // without stored bytes leave that state first, so the next two touch only sends that may have
    // gone out.
    VL_CHECK(conn.exec("UPDATE outbox SET state = 'pending' WHERE state = 'claimed' AND kind = 'send' AND mime IS NULL"));
    // Must run before the rows themselves become uncertain, because the subquery finds the drafts
    // through rows still claimed.
    VL_CHECK(conn.exec(
        "UPDATE drafts SET state = 'uncertain', updated_at = ?1 WHERE id IN (SELECT json_extract(payload, "
        "'$.draft_id') FROM outbox WHERE state = 'claimed' AND kind = 'send' AND json_valid(payload))",
        now));
    VL_CHECK(conn.exec(
        "UPDATE outbox SET state = 'uncertain', not_before = ?1, last_error = 'interrupted while sending', "
        "updated_at = ?1 WHERE state = 'claimed' AND kind = 'send'",
        now));
    // Only kinds other than send are still claimed here. Run any earlier, this would queue
    // doubtful sends to go out again.
    VL_CHECK(conn.exec("UPDATE outbox SET state = 'pending' WHERE state = 'claimed'"));
    // Age counts from the last update, not from creation. Failed and uncertain rows are kept
    // however old they are.
    VL_CHECK(conn.exec("DELETE FROM outbox WHERE state IN ('done', 'cancelled') AND updated_at < ?1",
                       now - kPurgeAfterMs));
    return {};
  });
}

Result<std::vector<std::string>> enqueue_label_ops(store::Conn& conn, const std::vector<LabelOp>& ops) {
  std::map<std::int64_t, std::vector<const LabelOp*>> by_thread;
  for (const auto& op : ops) by_thread[op.t].push_back(&op);
  std::vector<std::string> out;
  out.reserve(by_thread.size());
  const std::int64_t now = now_ms();
  for (const auto& [thread, list] : by_thread) {
    const std::string key = thread_key(thread);
    // attempts = 0 limits merging to rows no claim has taken, whose operations the provider cannot
    // have seen. Dropping an operation from a tried row could leave a change on the server with
    // nothing to reverse it.
    auto open = VL_TRY((conn.query_opt<std::int64_t, std::string, std::string>(
        "SELECT id, client_id, payload FROM outbox WHERE op_key = ?1 AND state = 'pending' AND kind = 'modify' "
        "AND attempts = 0 ORDER BY id DESC LIMIT 1",
        key)));
    if (!open) {
      auto account = VL_TRY(store::thread_account(conn, thread));
      if (!account) return fail(Error::not_found("thread " + std::to_string(thread)));
      std::vector<LabelOp> copy;
      copy.reserve(list.size());
      for (const auto* op : list) copy.push_back(*op);
      out.push_back(VL_TRY(enqueue(conn, *account, kind::kModify, key, payload_of(copy), 0, std::nullopt, std::nullopt)));
      continue;
    }
    auto& [id, client_id, text] = *open;
    auto queued = VL_TRY(parse_modify_ops(text));
    for (const auto* op : list) {
      // Operations match on message and label. If the removal of INBOX from message 7 is queued
      // and an undo adds it back, the pair disappears; a second removal would change nothing.
      auto same = std::find_if(queued.begin(), queued.end(), [&](const LabelOp& q) { return q.m == op->m && q.l == op->l; });
      if (same == queued.end()) {
        queued.push_back(*op);
      } else if (same->a != op->a) {
        queued.erase(same);
      }
    }
    // The row keeps its id, and so its place in the key's order. When nothing is left it is
    // cancelled, and its client id is still returned.
    VL_CHECK(conn.exec("UPDATE outbox SET payload = ?2, state = ?3, updated_at = ?4 WHERE id = ?1", id,
                       dump_json(payload_of(queued)), queued.empty() ? state::kCancelled : state::kPending, now));
    out.push_back(std::move(client_id));
  }
  return out;
}

// Operations are gathered in row order and applied as one Delta, so where two rows touch the same
// label the later one wins. One unreadable payload ends the call with nothing applied.
Status reapply_pending(store::Conn& conn, std::int64_t thread_id) {
  Delta d;
  VL_CHECK(conn.each(
      "SELECT payload FROM outbox WHERE op_key = ?1 AND kind = 'modify' AND state IN ('pending', 'claimed') "
      "ORDER BY id",
      [&](const store::Row& r) -> Status {
        auto ops = VL_TRY(parse_modify_ops(r.text_view(0)));
        d.labels.insert(d.labels.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
        return {};
      },
      thread_key(thread_id)));
  if (!d.labels.empty()) VL_CHECK(apply(conn, d));
  return {};
}

Result<std::set<std::string>> pending_ids(store::Conn& conn, std::int64_t account_id) {
  std::set<std::string> out;
  VL_CHECK(conn.each(
      "SELECT payload FROM outbox WHERE account_id = ?1 AND state IN ('pending', 'claimed', 'uncertain') "
      "AND kind != 'send'",
      [&](const store::Row& r) {
        // Parsing without exceptions yields a discarded value for bad text, so one broken row does
        // not stop the rest from being collected.
        auto v = nlohmann::json::parse(r.text_view(0), nullptr, false);
        if (!v.is_discarded()) walk(v, out);
      },
      account_id));
  return out;
}

// A row waiting out its backoff is pending with a later not_before, so it drops out of this count
// until it is due again.
Result<std::int64_t> count_unfinished(store::Conn& conn, std::int64_t now) {
  return conn.query_one<std::int64_t>(
      "SELECT count(*) FROM outbox WHERE state IN ('claimed', 'uncertain') OR (state = 'pending' AND not_before <= ?1)",
      now);
}

Result<std::int64_t> count_unfinished(store::Conn& conn) { return count_unfinished(conn, now_ms()); }

// Counts drafts rather than outbox rows, so a draft with several uncertain rows counts once.
Result<std::int64_t> count_uncertain_sends(store::Conn& conn) {
  return conn.query_one<std::int64_t>("SELECT count(*) FROM drafts WHERE state = 'uncertain'");
}

}  // namespace vorlane::actions::outbox
