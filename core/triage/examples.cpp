/*
 * Turns user actions into training labels and per-sender history, and takes them back. A fixed
 * rule table ties each source to its default split, its sender statement and the counter an undo
 * lowers; recording and forgetting both look the source up there. Learning from sent mail feeds
 * the same recording path for the message being answered, then pulls the rest of the thread back
 * to people. The counts and the newest move are read straight from the stored example rows.
 */
#include "triage/examples.h"

#include <array>

#include "base/clock.h"
#include "store/mail.h"

namespace vorlane::triage {
namespace {

struct SourceRule {
  std::string_view source;
  std::optional<std::string_view> default_split;  // none: the caller must give one (or, for archive, computed)
  std::string_view sender_update;                 // one fixed statement per source: each is cached once
  std::string_view counter;                       // the count an undo takes back; empty: none
};

// Move's statement binds a third parameter, the target split, so record_example runs it on its own
// branch. Reply sets a flag, which cannot tell how many replies set it; with no counter named, an
// undo leaves it alone.
constexpr std::array<SourceRule, 5> kRules{{
    {source::kMove, std::nullopt,
     "UPDATE triage_senders SET moved_split = ?3 WHERE account_id = ?1 AND email = ?2", ""},
    {source::kReply, "people", "UPDATE triage_senders SET replied = 1 WHERE account_id = ?1 AND email = ?2", ""},
    {source::kStar, "people",
     "UPDATE triage_senders SET starred = starred + 1 WHERE account_id = ?1 AND email = ?2", "starred"},
    {source::kUnsubscribe, "newsletters",
     "UPDATE triage_senders SET unsubscribed = unsubscribed + 1 WHERE account_id = ?1 AND email = ?2",
     "unsubscribed"},
    {source::kArchiveUnread, std::nullopt,
     "UPDATE triage_senders SET archived_unread = archived_unread + 1 WHERE account_id = ?1 AND email = ?2",
     "archived_unread"},
}};

const SourceRule* rule_of(std::string_view source) {
  for (const auto& r : kRules)
    if (r.source == source) return &r;
  return nullptr;
}

}  // namespace

// Both lookups come before the first write, so an unknown message or source leaves the tables
// untouched.
Result<std::int64_t> record_example(store::Conn& conn, std::int64_t message_id, std::string_view source,
                                    const std::optional<std::string>& split) {
  auto msg = VL_TRY(store::message_sender(conn, message_id));
  if (!msg) return fail(Error::not_found("message " + std::to_string(message_id)));
  const SourceRule* rule = rule_of(source);
  if (!rule) return fail(Error::invalid_input("unknown example source " + std::string(source)));
  std::string target;
  if (split) {
    target = *split;
  } else if (rule->source == source::kMove) {
    return fail(Error::invalid_input("a move needs a split"));
  } else if (rule->source == source::kArchiveUnread) {
    // Archiving unread confirms a split away from people: a message in newsletters is labelled
    // newsletters, while one in people or not yet sorted is labelled other.
    target = msg->split_id && *msg->split_id != "people" ? *msg->split_id : "other";
  } else {
    target = std::string(*rule->default_split);
  }
  // The updates below match nothing when the sender has no row, so one is made first; on conflict
  // the existing counts stay.
  VL_CHECK(conn.exec("INSERT INTO triage_senders (account_id, email) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                     msg->account_id, msg->email));
  if (rule->source == source::kMove) {
    VL_CHECK(conn.exec(rule->sender_update, msg->account_id, msg->email, target));
  } else {
    VL_CHECK(conn.exec(rule->sender_update, msg->account_id, msg->email));
  }
  return conn.insert("INSERT INTO triage_examples (message_id, split_id, source, created_at) VALUES (?1, ?2, ?3, ?4)",
                     message_id, target, source, now_ms());
}

Status forget_example(store::Conn& conn, std::int64_t example_id) {
  auto row = VL_TRY((conn.query_opt<std::string, std::int64_t>(
      "SELECT e.source, e.message_id FROM triage_examples e JOIN messages m ON m.id = e.message_id WHERE e.id = ?1",
      example_id)));
  if (!row) return {};
  const auto& [src, message_id] = *row;
  const SourceRule* rule = rule_of(src);
  // Sources without a counter lose only their example row; a sender's moved_split and replied stay
  // as they were.
  if (rule && !rule->counter.empty()) {
    auto msg = VL_TRY(store::message_sender(conn, message_id));
    if (msg) {
      // A column name cannot be bound as a parameter, so it is joined into the text; it comes from
      // kRules, not from the stored row. A count of 2 becomes 1, and 0 stays 0.
      const std::string col(rule->counter);
      VL_CHECK(conn.exec("UPDATE triage_senders SET " + col + " = max(" + col +
                             " - 1, 0) WHERE account_id = ?1 AND email = ?2",
                         msg->account_id, msg->email));
    }
  }
  VL_CHECK(conn.exec("DELETE FROM triage_examples WHERE id = ?1", example_id));
  return {};
}

Result<bool> learn_from_sent(store::Conn& conn, std::int64_t message_id, const signals::MsgFacts& facts) {
  const bool replying = facts.in_reply_to.has_value();
  for (const auto* list : {&facts.to, &facts.cc}) {
    for (const auto& address : *list) {
      // A copy sent to oneself must not make the account its own contact.
      if (address == facts.account_email) continue;
      // max keeps an earlier replied = 1 when this message starts a new thread and passes 0.
      VL_CHECK(conn.exec(
          "INSERT INTO triage_senders (account_id, email, contact, replied) VALUES (?1, ?2, 1, ?3) "
          "ON CONFLICT (account_id, email) DO UPDATE SET contact = 1, replied = max(replied, ?3)",
          facts.account_id, address, replying ? 1 : 0));
    }
  }
  if (replying) {
    // Finds the answered message by its Message-ID within the account. Own mail is skipped, and so
    // is a message that already has a reply example, so answering it twice adds no second one.
    auto answered = VL_TRY(conn.query_opt<std::int64_t>(
        "SELECT m.id FROM messages m WHERE m.account_id = ?1 AND m.rfc_message_id = ?2 AND m.id <> ?3 "
        "AND m.from_email <> ?4 AND NOT EXISTS (SELECT 1 FROM triage_examples e WHERE e.message_id = m.id "
        "AND e.source = 'reply') LIMIT 1",
        facts.account_id, *facts.in_reply_to, message_id, facts.account_email));
    if (answered) VL_CHECK(record_example(conn, *answered, source::kReply, std::nullopt));
  }
  // Moves by hand stay where the user put them.
  const auto others = VL_TRY(conn.query<std::int64_t>(
      "SELECT m.id FROM messages m WHERE m.thread_id = ?1 AND m.id <> ?2 AND m.split_id IS NOT NULL "
      "AND m.split_id <> 'people' AND NOT EXISTS (SELECT 1 FROM triage_examples e WHERE e.message_id = m.id "
      "AND e.source = 'move')",
      facts.thread_id, message_id));
  // Messages with no split yet are not in the list, as the query asks for a non-null one.
  for (auto id : others) VL_CHECK(store::set_message_triage(conn, id, "people", "You replied in this thread.", 1.0));
  return !others.empty();
}

Result<std::optional<std::string>> moved_example(store::Conn& conn, std::int64_t message_id) {
  return conn.query_opt<std::string>(
      "SELECT split_id FROM triage_examples WHERE message_id = ?1 AND source = 'move' ORDER BY id DESC LIMIT 1",
      message_id);
}

// Counts rows, not messages: a message starred and then moved to people adds 2 there.
Result<std::map<std::string, std::int64_t>> example_counts(store::Conn& conn) {
  std::map<std::string, std::int64_t> out;
  VL_CHECK(conn.each("SELECT split_id, count(*) FROM triage_examples GROUP BY split_id",
                     [&](const store::Row& r) { out[r.text(0)] = r.i64(1); }));
  return out;
}

Status delete_account_data(store::Conn& conn, std::int64_t account_id) {
  // Picks the examples through the messages table, so it has to run while the account's messages
  // still exist.
  VL_CHECK(conn.exec(
      "DELETE FROM triage_examples WHERE message_id IN (SELECT id FROM messages WHERE account_id = ?1)", account_id));
  VL_CHECK(conn.exec("DELETE FROM triage_senders WHERE account_id = ?1", account_id));
  // Model rows carry no account, so one account's share cannot be taken out alone.
  VL_CHECK(conn.exec("DELETE FROM triage_model"));
  return {};
}

}  // namespace vorlane::triage
