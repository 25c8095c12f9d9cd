/*
 * Turns a Delta, a set of label, snooze, split, block and example changes, into database writes,
 * into its opposite, and into JSON and back. An action fills a Delta, calls apply and passes the
 * inverse to log_undo, which stores it as text; undo parses that text with inverse_from_json and
 * runs it through the same apply. to_value and the read functions must agree on the position of
 * values in the arrays. unique_id supplies the undo tokens and the unique part of message_id.
 */
#include "actions/changes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/clock.h"
#include "store/mail.h"
#include "store/threads.h"
#include "triage/examples.h"

namespace vorlane::actions {
namespace {

template <class T>
OrderedJson opt(const std::optional<T>& v) {
  // A missing value is written as null rather than left out, because the readers expect arrays of
  // fixed length.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

Error bad(std::string_view what, std::size_t i, const Error& e) {
  return Error::json("key \"" + std::string(what) + "[" + std::to_string(i) + "]\": " + e.detail());
}

// An array of `n` elements under key `what`, element i of the list.
Status shape(const OrderedJson& e, std::size_t n, std::string_view what, std::size_t i) {
  if (e.is_array() && e.size() == n) return {};
  return fail(Error::json("key \"" + std::string(what) + "[" + std::to_string(i) + "]\": expected an array of " +
                          std::to_string(n) + " values"));
}

template <class T>
Result<std::vector<T>> list_of(const OrderedJson& j, std::string_view key,
                               Result<T> (*one)(const OrderedJson&, std::size_t)) {
  std::vector<T> out;
  auto it = j.find(key);
  // A missing key reads as an empty list, while a present value of another type, null included, is
  // an error.
  if (it == j.end()) return out;
  if (!it->is_array()) return fail(Error::json("key \"" + std::string(key) + "\": expected an array"));
  out.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) out.push_back(VL_TRY(one((*it)[i], i)));
  return out;
}

template <class T>
Result<T> element(const OrderedJson& e, std::string_view what, std::size_t i) {
  auto r = from_value<T>(e);
  if (!r) return fail(bad(what, i, r.error()));
  return std::move(*r);
}

Result<LabelOp> read_label(const OrderedJson& e, std::size_t i) { return element<LabelOp>(e, "labels", i); }
Result<SnoozeChange> read_snooze(const OrderedJson& e, std::size_t i) {
  // [7, null, 5000] reads as thread 7 with no snooze before and one until 5000 after. The length
  // is checked first because the values are then read by position.
  VL_CHECK(shape(e, 3, "snoozes", i));
  return SnoozeChange{VL_TRY(element<std::int64_t>(e[0], "snoozes", i)),
                      VL_TRY(element<std::optional<std::int64_t>>(e[1], "snoozes", i)),
                      VL_TRY(element<std::optional<std::int64_t>>(e[2], "snoozes", i))};
}
Result<SplitChange> read_split(const OrderedJson& e, std::size_t i) {
  VL_CHECK(shape(e, 4, "splits", i));
  return SplitChange{VL_TRY(element<std::int64_t>(e[0], "splits", i)),
                     VL_TRY(element<std::int64_t>(e[1], "splits", i)),
                     VL_TRY(element<std::optional<std::string>>(e[2], "splits", i)),
                     VL_TRY(element<std::optional<std::string>>(e[3], "splits", i))};
}
Result<BlockedChange> read_blocked(const OrderedJson& e, std::size_t i) {
  VL_CHECK(shape(e, 2, "blocked", i));
  return BlockedChange{VL_TRY(element<std::string>(e[0], "blocked", i)), VL_TRY(element<bool>(e[1], "blocked", i))};
}
Result<std::int64_t> read_example(const OrderedJson& e, std::size_t i) {
  return element<std::int64_t>(e, "examples", i);
}

// Scrambles the bits one-to-one: adding, xor-shifting and multiplying by an odd constant can each
// be reversed, so distinct inputs give distinct outputs.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

Delta Delta::inverse() const {
  Delta out;
  out.labels.reserve(labels.size());
  // Labels are walked backwards so that the last operation is undone first: add TRASH, remove
  // INBOX becomes add INBOX, remove TRASH.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    LabelOp op = *it;
    op.a = !op.a;
    out.labels.push_back(std::move(op));
  }
  // Before and after trade places, so a snooze that was new, with an empty before, becomes a
  // removal in apply.
  for (const auto& s : snoozes) out.snoozes.push_back({s.thread_id, s.after, s.before});
  for (const auto& s : splits) out.splits.push_back({s.message_id, s.thread_id, s.after, s.before});
  for (const auto& b : blocked) out.blocked.push_back({b.sender, !b.add});
  // The examples recorded with the change become the ones to forget. The inverse's own examples
  // list stays empty.
  out.forget_examples = examples;
  return out;
}

std::vector<std::int64_t> Delta::threads() const {
  // The set removes duplicates and sorts by id. Blocks and examples name no thread, so a delta
  // with just those yields an empty list.
  std::set<std::int64_t> ids;
  for (const auto& l : labels) ids.insert(l.t);
  for (const auto& s : snoozes) ids.insert(s.thread_id);
  for (const auto& s : splits) ids.insert(s.thread_id);
  return {ids.begin(), ids.end()};
}

bool Delta::empty() const {
  return labels.empty() && snoozes.empty() && splits.empty() && blocked.empty() && examples.empty() &&
         forget_examples.empty();
}

OrderedJson to_value(const Delta& d) {
  OrderedJson labels = OrderedJson::array(), snoozes = OrderedJson::array(), splits = OrderedJson::array(),
              blocked = OrderedJson::array();
  for (const auto& l : d.labels) labels.push_back(vorlane::to_value(l));
  for (const auto& s : d.snoozes) snoozes.push_back(OrderedJson::array({s.thread_id, opt(s.before), opt(s.after)}));
  for (const auto& s : d.splits)
    splits.push_back(OrderedJson::array({s.message_id, s.thread_id, opt(s.before), opt(s.after)}));
  for (const auto& b : d.blocked) blocked.push_back(OrderedJson::array({b.sender, b.add}));
  OrderedJson j = OrderedJson::object();
  j["labels"] = std::move(labels);
  j["snoozes"] = std::move(snoozes);
  j["splits"] = std::move(splits);
  j["blocked"] = std::move(blocked);
  j["examples"] = d.examples;
  j["forget_examples"] = d.forget_examples;
  return j;
}

std::string to_json(const Delta& d) { return dump_json(to_value(d)); }

std::string to_json(const Inverse& inv) {
  OrderedJson j = OrderedJson::object();
  if (const auto* d = std::get_if<Delta>(&inv)) {
    j["type"] = "delta";
    j["delta"] = to_value(*d);
  } else {
    j["type"] = "cancelSend";
    j["draft_id"] = std::get<CancelSend>(inv).draft_id;
  }
  return dump_json(j);
}

Result<Delta> delta_from_value(const OrderedJson& j) {
  if (!j.is_object()) return fail(Error::json("a change set is an object"));
  Delta d;
  d.labels = VL_TRY(list_of<LabelOp>(j, "labels", read_label));
  d.snoozes = VL_TRY(list_of<SnoozeChange>(j, "snoozes", read_snooze));
  d.splits = VL_TRY(list_of<SplitChange>(j, "splits", read_split));
  d.blocked = VL_TRY(list_of<BlockedChange>(j, "blocked", read_blocked));
  d.examples = VL_TRY(list_of<std::int64_t>(j, "examples", read_example));
  d.forget_examples = VL_TRY(list_of<std::int64_t>(j, "forget_examples", read_example));
  return d;
}

Result<Delta> delta_from_json(std::string_view text) {
  return delta_from_value(VL_TRY(parse_json_unique<OrderedJson>(text)));
}

Result<Inverse> inverse_from_json(std::string_view text) {
  const auto j = VL_TRY(parse_json_unique<OrderedJson>(text));
  const auto type = VL_TRY(read_arg<std::string>(j, "type"));
  if (type == "delta") {
    auto it = j.find("delta");
    if (it == j.end()) return fail(Error::json("key \"delta\" is missing"));
    return Inverse{VL_TRY(delta_from_value(*it))};
  }
  if (type == "cancelSend") return Inverse{CancelSend{VL_TRY(read_arg<std::int64_t>(j, "draft_id"))}};
  return fail(Error::json("unknown undo type \"" + type + "\""));
}

Result<std::vector<LabelOp>> label_ops_from_value(const OrderedJson& j) {
  if (!j.is_array()) return fail(Error::json("key \"ops\": expected an array"));
  std::vector<LabelOp> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto op = from_value<LabelOp>(j[i]);
    if (!op) return fail(bad("ops", i, op.error()));
    out.push_back(std::move(*op));
  }
  return out;
}

// An error stops midway with earlier writes already made, so callers need a transaction around
// this. delta.examples is not written here, since record_examples has stored those rows before the
// delta is applied.
Result<std::vector<std::int64_t>> apply(store::Conn& conn, const Delta& delta) {
  for (const auto& op : delta.labels) VL_CHECK(store::set_message_label(conn, op.m, op.l, op.a));
  const std::int64_t now = now_ms();
  for (const auto& s : delta.snoozes) {
    // With after empty the snooze is deleted. created_at is the time of this call, also when an
    // undo brings an old snooze back.
    if (s.after) {
      VL_CHECK(conn.exec("INSERT OR REPLACE INTO snoozes (thread_id, until, created_at) VALUES (?1, ?2, ?3)",
                         s.thread_id, *s.after, now));
    } else {
      VL_CHECK(conn.exec("DELETE FROM snoozes WHERE thread_id = ?1", s.thread_id));
    }
  }
  for (const auto& s : delta.splits) VL_CHECK(store::set_message_split(conn, s.message_id, s.after));
  for (const auto& b : delta.blocked) {
    if (b.add) {
      VL_CHECK(conn.exec("INSERT OR IGNORE INTO blocked_senders (sender, created_at) VALUES (?1, ?2)", b.sender, now));
    } else {
      VL_CHECK(conn.exec("DELETE FROM blocked_senders WHERE sender = ?1", b.sender));
    }
  }
  for (auto id : delta.forget_examples) VL_CHECK(triage::forget_example(conn, id));
  // Threads are refreshed last and once each, when the label, snooze and split changes are in
  // place.
  auto threads = delta.threads();
  for (auto t : threads) VL_CHECK(store::refresh_thread(conn, t));
  return threads;
}

Result<UndoToken> log_undo(store::Conn& conn, std::string_view description, const Inverse& inverse,
                           const std::vector<std::string>& outbox_client_ids, std::int64_t expires_at) {
  // The token made here is the key undo looks up; it can be used once the caller's transaction has
  // committed.
  UndoToken out{unique_id(), std::string(description), expires_at};
  VL_CHECK(conn.exec(
      "INSERT INTO undo_log (token, created_at, expires_at, description, inverse, outbox_client_ids) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      out.token, now_ms(), expires_at, out.description, to_json(inverse), dump_json(OrderedJson(outbox_client_ids))));
  return out;
}

Status insert_undo(store::Conn& conn, const UndoToken& token, std::int64_t created_at, std::string_view inverse_json) {
  // Takes the token, times and inverse text ready-made and leaves outbox_client_ids to the
  // column's default.
  VL_CHECK(conn.exec(
      "INSERT INTO undo_log (token, created_at, expires_at, description, inverse) VALUES (?1, ?2, ?3, ?4, ?5)",
      token.token, created_at, token.expires_at, token.description, inverse_json));
  return {};
}

std::string unique_id(std::uint64_t clock_ns, std::uint64_t counter, std::uint64_t pid) {
  // The pid sits above the low 40 bits. Because mix is one-to-one, two processes with the same
  // clock and counter still get different last parts, as long as their pids fit in 24 bits.
  const std::uint64_t mixed = mix(clock_ns ^ (pid << 40) ^ counter ^ 0x9e3779b97f4a7c15ULL);
  char buf[37];
  // 16 + 4 + 16 hex digits make 36 characters, and buf holds one more for the terminator. The
  // clock comes first at fixed width, so ids sort as text by time: 255 ns is written
  // 00000000000000ff. The middle part shows the low 16 bits of the counter, so 65536 appears as
  // 0000, but mixed takes in its whole value.
  std::snprintf(buf, sizeof buf, "%016llx%04llx%016llx", static_cast<unsigned long long>(clock_ns),
                static_cast<unsigned long long>(counter & 0xffff), static_cast<unsigned long long>(mixed));
  return std::string(buf, 36);
}

std::string unique_id() {
  // Relaxed order is enough: fetch_add hands each caller its own number, and no other data is
  // published through it.
  const std::uint64_t counter = g_counter.fetch_add(1, std::memory_order_relaxed);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 here instead of wrapping to a huge unsigned value.
  return unique_id(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, counter, static_cast<std::uint64_t>(::getpid()));
}

std::string message_id(std::string_view prefix, std::string_view account_email, std::string_view fallback_domain) {
  const auto at = account_email.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? fallback_domain : account_email.substr(at + 1);
  return std::string(prefix) + unique_id() + "@" + std::string(domain);
}

}  // namespace vorlane::actions
