/*
 * Reads and writes stored mail for the rest of the program: threads with their messages, labels,
 * splits, triage decisions, attachments and the senders allowed to show remote images. Each
 * function runs its SQL on the connection it is handed and copies the rows into plain records.
 * None opens a transaction or calls refresh_thread, so a caller that needs several statements to
 * hold together, or the thread's summary brought up to date, sees to that itself. Lookups of a
 * single row mostly answer an empty optional when there is none, while message_content makes it an
 * error.
 */
#include "store/mail.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "store/pack.h"
#include "store/threads.h"

namespace vorlane::store {
namespace {

// Reads columns by position, so it depends on the column order of the SELECT in attachments().
AttachmentMeta attachment_meta(const Row& r) {
  AttachmentMeta a;
  a.id = r.i64(0);
  a.filename = r.text(1);
  a.mime_type = r.text(2);
  a.size = r.i64(3);
  a.inline_ = r.i64(4) != 0;
  a.content_id = r.opt_text(5);
  return a;
}

}  // namespace

// Reads back the JSON that ingest writes for the To and Cc columns. It is all or nothing: one
// entry that is no object or lacks a string email empties the whole list, so a reader never gets a
// partial list of recipients.
std::vector<EmailAddress> parse_address_list(std::string_view json_text) {
  std::vector<EmailAddress> out;
  // The false turns exceptions off: malformed text yields a discarded value, which is no array and
  // so gives an empty list.
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_object()) return {};
    auto email = item.find("email");
    if (email == item.end() || !email->is_string()) return {};
    EmailAddress a;
    a.email = email->get<std::string>();
    auto name = item.find("name");
    // Ingest writes null for an address without a name, so a name that is not a string leaves the
    // field unset and does not reject the entry.
    if (name != item.end() && name->is_string()) a.name = name->get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<AttachmentMeta>> attachments(Conn& conn, std::int64_t message_id) {
  std::vector<AttachmentMeta> out;
  VL_CHECK(conn.each("SELECT id, filename, mime_type, size, inline, content_id FROM attachments "
                     "WHERE message_id = ?1 ORDER BY id",
                     [&](const Row& r) { out.push_back(attachment_meta(r)); }, message_id));
  return out;
}

// Lists the thread oldest first, with the id deciding between equal dates. Bodies are not loaded
// here, only whether one is still pending; message_content fetches the text of a single message.
Result<std::vector<MessageDetail>> thread_messages(Conn& conn, std::int64_t thread_id) {
  std::vector<MessageDetail> out;
  // Holds positions in out, not pointers, because out may move its elements as it grows.
  std::vector<std::size_t> with_files;
  VL_CHECK(conn.each(
      "SELECT m.id, m.thread_id, m.from_name, m.from_email, m.to_json, m.cc_json, m.subject, m.internal_date, "
      "m.snippet, m.unread, m.has_attachments, m.list_unsubscribe, m.has_calendar, "
      "(SELECT group_concat(label_id, ' ') FROM message_labels WHERE message_id = m.id), m.body_pending "
      "FROM messages m WHERE m.thread_id = ?1 ORDER BY m.internal_date, m.id",
      [&](const Row& r) {
        MessageDetail d;
        d.id = r.i64(0);
        d.thread_id = r.i64(1);
        std::string name = r.text(2);
        // Ingest stores a missing sender name as an empty string; this turns it back into an unset
        // one.
        if (!name.empty()) d.from.name = std::move(name);
        d.from.email = r.text(3);
        d.to = parse_address_list(r.text_view(4));
        d.cc = parse_address_list(r.text_view(5));
        d.subject = r.text(6);
        d.date = r.i64(7);
        d.snippet = r.text(8);
        d.unread = r.i64(9) != 0;
        // out.size() is the index this message is about to get, since it is pushed at the end of
        // the callback.
        if (r.i64(10) != 0) with_files.push_back(out.size());
        d.list_unsubscribe = r.opt_text(11);
        d.has_calendar = r.i64(12) != 0;
        // The label ids come joined by spaces in one column, which saves a query per message but
        // relies on ids having no space in them.
        for (auto l : split_spaces(r.text_view(13))) d.labels.emplace_back(l);
        d.body_pending = r.i64(14) > 0;
        out.push_back(std::move(d));
      },
      thread_id));
  // Runs after the message query has finished, and only for messages flagged as having
  // attachments, so a thread without files costs no further query.
  for (std::size_t i : with_files) out[i].attachments = VL_TRY(attachments(conn, out[i].id));
  return out;
}

Result<MessageContent> message_content(Conn& conn, std::int64_t message_id) {
  // The optional tells a message that does not exist from one whose body is empty: only the first
  // becomes the not_found error.
  std::optional<MessageContent> c;
  VL_CHECK(conn.each("SELECT from_email, body_text, body_html FROM messages WHERE id = ?1",
                     [&](const Row& r) {
                       c = MessageContent{r.text(0), r.text(1), unpack_html(r, 2)};
                     },
                     message_id));
  if (!c) return fail(Error::not_found("message " + std::to_string(message_id)));
  return std::move(*c);
}

// Within an account the system labels come before the user's own, because 'system' sorts before
// 'user'. A kind other than "system" is read as a user label.
Result<std::vector<Label>> list_labels(Conn& conn) {
  std::vector<Label> out;
  VL_CHECK(conn.each("SELECT account_id, id, name, kind, color FROM labels ORDER BY account_id, kind, name",
                     [&](const Row& r) {
                       Label l;
                       l.account_id = r.i64(0);
                       l.id = r.text(1);
                       l.name = r.text(2);
                       l.kind = r.text_view(3) == "system" ? LabelKind::System : LabelKind::User;
                       l.color = r.opt_text(4);
                       out.push_back(std::move(l));
                     }));
  return out;
}

// Replaces the account's whole label list, so an empty vector leaves it with none. An insert that
// fails returns after the old rows were deleted; only a rollback by the caller brings them back.
Status replace_labels(Conn& conn, std::int64_t account_id, const std::vector<ProviderLabel>& labels) {
  VL_CHECK(conn.exec("DELETE FROM labels WHERE account_id = ?1", account_id));
  for (const auto& l : labels) {
    VL_CHECK(conn.exec("INSERT INTO labels (account_id, id, name, kind, color) VALUES (?1, ?2, ?3, ?4, ?5)",
                       account_id, l.id, l.name, l.user ? "user" : "system", l.color));
  }
  return {};
}

// Splits sharing a position are ordered by id, so the order stays the same from one call to the
// next.
Result<std::vector<Split>> list_splits(Conn& conn) {
  std::vector<Split> out;
  VL_CHECK(conn.each("SELECT id, name, position, builtin, query, description FROM splits ORDER BY position, id",
                     [&](const Row& r) {
                       Split s;
                       s.id = r.text(0);
                       s.name = r.text(1);
                       s.position = r.i64(2);
                       s.builtin = r.i64(3) != 0;
                       s.query = r.opt_text(4);
                       s.description = r.opt_text(5);
                       out.push_back(std::move(s));
                     }));
  return out;
}

// Searches by account and provider id together, the pair by which ingest also recognises a message
// it has already stored.
Result<std::optional<LocalMessage>> find_message(Conn& conn, std::int64_t account_id,
                                                 std::string_view provider_message_id) {
  std::optional<LocalMessage> out;
  VL_CHECK(conn.each(
      "SELECT m.id, m.thread_id, t.provider_thread_id FROM messages m JOIN threads t ON t.id = m.thread_id "
      "WHERE m.account_id = ?1 AND m.provider_message_id = ?2",
      [&](const Row& r) { out = LocalMessage{r.i64(0), r.i64(1), r.text(2)}; }, account_id, provider_message_id));
  return out;
}

Result<std::vector<std::string>> provider_message_ids_since(Conn& conn, std::int64_t account_id, std::int64_t since) {
  // The bound is inclusive: a message dated exactly `since` is listed. The ids come in no promised
  // order.
  return conn.query<std::string>(
      "SELECT provider_message_id FROM messages WHERE account_id = ?1 AND internal_date >= ?2", account_id, since);
}

// Drafts that answer the message are detached first, so they outlive it. The thread id is taken
// from the argument, which must therefore be current, as find_message returns it. The thread's own
// row is not deleted here.
Status delete_message(Conn& conn, const LocalMessage& message) {
  VL_CHECK(conn.exec("UPDATE drafts SET in_reply_to_message_id = NULL WHERE in_reply_to_message_id = ?1", message.id));
  // The message is still stored at this point, so it is left out of the count. With messages 7 and
  // 8 in a thread, deleting 7 leaves the drafts attached because 8 remains; deleting 8 afterwards
  // detaches them.
  VL_CHECK(conn.exec("UPDATE drafts SET thread_id = NULL WHERE thread_id = ?1 AND NOT EXISTS "
                     "(SELECT 1 FROM messages WHERE thread_id = ?1 AND id <> ?2)",
                     message.thread_id, message.id));
  VL_CHECK(conn.exec("DELETE FROM messages WHERE id = ?1", message.id));
  return {};
}

Result<std::set<std::string>> message_labels(Conn& conn, std::int64_t message_id) {
  auto v = VL_TRY(conn.query<std::string>("SELECT label_id FROM message_labels WHERE message_id = ?1", message_id));
  return std::set<std::string>(v.begin(), v.end());
}

// Labels the message already has are skipped without error. The message itself must exist, unlike
// in set_message_label.
Status add_message_labels(Conn& conn, std::int64_t message_id, const std::vector<std::string>& label_ids) {
  for (const auto& l : label_ids)
    VL_CHECK(conn.exec("INSERT OR IGNORE INTO message_labels (message_id, label_id) VALUES (?1, ?2)", message_id, l));
  return {};
}

Status remove_message_labels(Conn& conn, std::int64_t message_id, const std::vector<std::string>& label_ids) {
  for (const auto& l : label_ids)
    VL_CHECK(conn.exec("DELETE FROM message_labels WHERE message_id = ?1 AND label_id = ?2", message_id, l));
  return {};
}

// Clears first and then adds, so the message ends with exactly this set, and an empty set leaves
// it without labels.
Status set_message_labels(Conn& conn, std::int64_t message_id, const std::set<std::string>& label_ids) {
  VL_CHECK(conn.exec("DELETE FROM message_labels WHERE message_id = ?1", message_id));
  return add_message_labels(conn, message_id, {label_ids.begin(), label_ids.end()});
}

Result<std::optional<AttachmentSource>> attachment_source(Conn& conn, std::int64_t message_id,
                                                          std::int64_t attachment_id) {
  std::optional<AttachmentSource> out;
  // Both ids have to fit: an attachment id that belongs to another message finds nothing.
  VL_CHECK(conn.each("SELECT m.account_id, m.provider_message_id, a.provider_attachment_id, a.filename "
                     "FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.id = ?1 AND m.id = ?2",
                     [&](const Row& r) { out = AttachmentSource{r.i64(0), r.text(1), r.text(2), r.text(3)}; },
                     attachment_id, message_id));
  return out;
}

// SQLite's lower() folds ASCII only. That suffices: ingest stores from_email already fully lower-cased (ICU),
// so lower() only has ASCII left to fold, and grants and lookups go through the same lower().
Result<bool> is_image_allowed(Conn& conn, std::int64_t message_id) {
  return conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM messages m JOIN image_allowlist a ON a.account_id = m.account_id "
      "WHERE m.id = ?1 AND m.sender_verified = 1 AND m.from_email != '' AND (a.sender = lower(m.from_email) "
      "OR a.sender = '@' || lower(substr(m.from_email, instr(m.from_email, '@') + 1))))",
      message_id);
}

// Adds the full address, never the domain form. It does so whether or not this message's sender is
// verified, since is_image_allowed checks that for each message.
Status allow_remote_images(Conn& conn, std::int64_t message_id) {
  auto inserted = VL_TRY(conn.exec(
      "INSERT OR IGNORE INTO image_allowlist (account_id, sender, created_at) "
      "SELECT account_id, lower(from_email), ?2 FROM messages WHERE id = ?1 AND from_email != ''",
      message_id, now_ms()));
  // No row inserted can mean that the sender was allowed before, which is success, or that there
  // was no sender to insert. The second query tells the two apart.
  if (inserted > 0) return {};
  bool has_sender = VL_TRY(conn.query_one<bool>(
      "SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND from_email != '')", message_id));
  if (!has_sender) return fail(Error::invalid_input("the message has no sender"));
  return {};
}

Result<std::optional<std::int64_t>> thread_account(Conn& conn, std::int64_t thread_id) {
  return conn.query_opt<std::int64_t>("SELECT account_id FROM threads WHERE id = ?1", thread_id);
}

Result<std::vector<LabelTarget>> label_targets(Conn& conn, std::int64_t thread_id, std::string_view label_id,
                                               bool last_only) {
  std::vector<LabelTarget> out;
  // Shared by both queries below, which must therefore select the same three columns in the same
  // order.
  auto read = [&](const Row& r) { out.push_back({r.i64(0), r.text(1), r.i64(2) != 0}); };
  if (last_only) {
    // Goes through the thread's last_message_id, so a thread without a last message gives an empty
    // list.
    VL_CHECK(conn.each(
        "SELECT m.id, m.provider_message_id, EXISTS (SELECT 1 FROM message_labels l WHERE l.message_id = m.id "
        "AND l.label_id = ?2) FROM threads t JOIN messages m ON m.id = t.last_message_id WHERE t.id = ?1",
        read, thread_id, label_id));
  } else {
    VL_CHECK(conn.each(
        "SELECT m.id, m.provider_message_id, EXISTS (SELECT 1 FROM message_labels l WHERE l.message_id = m.id "
        "AND l.label_id = ?2) FROM messages m WHERE m.thread_id = ?1 ORDER BY m.internal_date, m.id",
        read, thread_id, label_id));
  }
  return out;
}

Status set_message_label(Conn& conn, std::int64_t message_id, std::string_view label_id, bool present) {
  // A change set replayed after its message went (an undo, re-applied outbox changes) must not fail on it.
  if (present) {
    // OR IGNORE passes over a label that is already there, but it does not cover a foreign key
    // failure. The EXISTS makes the statement insert nothing once the message is gone.
    VL_CHECK(conn.exec("INSERT OR IGNORE INTO message_labels (message_id, label_id) "
                       "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?1)",
                       message_id, label_id));
  } else {
    VL_CHECK(conn.exec("DELETE FROM message_labels WHERE message_id = ?1 AND label_id = ?2", message_id, label_id));
  }
  return {};
}

// An unset split writes NULL, which takes the message out of its split; the triage reason and
// confidence stay as they are.
Status set_message_split(Conn& conn, std::int64_t message_id, const std::optional<std::string>& split_id) {
  VL_CHECK(conn.exec("UPDATE messages SET split_id = ?2 WHERE id = ?1", message_id, split_id));
  return {};
}

Status set_message_triage(Conn& conn, std::int64_t message_id, std::string_view split_id, std::string_view reason,
                          double confidence) {
  VL_CHECK(conn.exec("UPDATE messages SET split_id = ?2, triage_reason = ?3, triage_confidence = ?4 WHERE id = ?1",
                     message_id, split_id, reason, confidence));
  return {};
}

// Answers whether the decision changed. Confidence is not compared, so the same split and reason
// with a new confidence write nothing and give false.
Result<bool> decide_message(Conn& conn, std::int64_t message_id, std::string_view split_id, std::string_view reason,
                            double confidence) {
  // IS NOT compares NULL as a value. With <> an undecided message, whose columns are NULL, would
  // not match and could never get its first decision.
  return VL_TRY(conn.exec("UPDATE messages SET split_id = ?2, triage_reason = ?3, triage_confidence = ?4 "
                          "WHERE id = ?1 AND (split_id IS NOT ?2 OR triage_reason IS NOT ?3)",
                          message_id, split_id, reason, confidence)) > 0;
}

// Takes the same optional values that thread_decisions returns, so an earlier state can be put
// back exactly, including an undecided one, where each unset value becomes NULL.
Status set_message_decision(Conn& conn, std::int64_t message_id, const std::optional<std::string>& split_id,
                            const std::optional<std::string>& reason, std::optional<double> confidence) {
  VL_CHECK(conn.exec("UPDATE messages SET split_id = ?2, triage_reason = ?3, triage_confidence = ?4 WHERE id = ?1",
                     message_id, split_id, reason, confidence));
  return {};
}

// Gives every message of the thread the same decision, those sent from the account included, and
// overwrites what each had before.
Status set_thread_triage(Conn& conn, std::int64_t thread_id, std::string_view split_id, std::string_view reason,
                         double confidence) {
  VL_CHECK(conn.exec(
      "UPDATE messages SET split_id = ?2, triage_reason = ?3, triage_confidence = ?4 WHERE thread_id = ?1",
      thread_id, split_id, reason, confidence));
  return {};
}

// Newest first, the reverse of thread_messages. Sender and account address both come through
// lower(), so they can be compared directly to tell sent messages from received ones.
Result<std::vector<MessageDecision>> thread_decisions(Conn& conn, std::int64_t thread_id) {
  std::vector<MessageDecision> out;
  VL_CHECK(conn.each(
      "SELECT m.id, m.split_id, m.triage_reason, m.triage_confidence, lower(m.from_email), m.account_id, "
      "lower(a.email) FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.thread_id = ?1 "
      "ORDER BY m.internal_date DESC, m.id DESC",
      [&](const Row& r) {
        out.push_back({r.i64(0), r.opt_text(1), r.opt_text(2),
                       r.is_null(3) ? std::nullopt : std::optional<double>(r.f64(3)), r.text(4), r.i64(5),
                       r.text(6)});
      },
      thread_id));
  return out;
}

// A message counts as received when its sender differs from the account's own address. A thread
// holding only sent messages gives an empty result.
Result<std::optional<std::int64_t>> newest_received(Conn& conn, std::int64_t thread_id, bool need_unread) {
  // Asks whether the thread has an unread message at all, not whether the one returned is unread.
  // If an older message is unread and the newest received one is read, the newest is still the
  // answer.
  if (need_unread &&
      !VL_TRY(conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM messages WHERE thread_id = ?1 AND unread = 1)",
                                   thread_id)))
    return std::optional<std::int64_t>{};
  return conn.query_opt<std::int64_t>(
      "SELECT m.id FROM messages m JOIN accounts a ON a.id = m.account_id "
      "WHERE m.thread_id = ?1 AND lower(m.from_email) <> lower(a.email) "
      "ORDER BY m.internal_date DESC, m.id DESC LIMIT 1",
      thread_id);
}

Result<std::optional<MessageSender>> message_sender(Conn& conn, std::int64_t message_id) {
  std::optional<MessageSender> out;
  VL_CHECK(conn.each("SELECT account_id, from_email, split_id FROM messages WHERE id = ?1",
                     [&](const Row& r) { out = MessageSender{r.i64(0), text::lower(r.text_view(1)), r.opt_text(2)}; },
                     message_id));
  return out;
}

Result<std::optional<TriageColumns>> triage_columns(Conn& conn, std::int64_t message_id) {
  std::optional<TriageColumns> out;
  VL_CHECK(conn.each(
      "SELECT m.account_id, m.thread_id, m.from_email, m.from_name, m.subject, m.body_text, m.to_json, m.cc_json, "
      "m.list_unsubscribe IS NOT NULL, m.has_calendar, m.attachment_names, m.has_attachments, m.precedence, "
      "m.in_reply_to, lower(a.email) FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.id = ?1",
      [&](const Row& r) {
        // Filled by position: the SELECT list must keep the order of the fields in TriageColumns.
        // Most neighbours are strings, so two swapped columns would still compile and end up in
        // the wrong fields.
        out = TriageColumns{r.i64(0),       r.i64(1),       r.text(2),       r.text(3),      r.text(4),
                            r.text(5),      r.text(6),      r.text(7),       r.i64(8) != 0,  r.i64(9) != 0,
                            r.text(10),     r.i64(11) != 0, r.opt_text(12),  r.opt_text(13), r.text(14)};
      },
      message_id));
  return out;
}

// The address is compared as given. Ingest stores senders lower-cased, so the caller should pass
// it in that form.
Result<bool> sent_in_thread(Conn& conn, std::int64_t thread_id, std::string_view address) {
  // The unary plus keeps the planner on the thread index rather than the sender's.
  return conn.query_one<bool>("SELECT EXISTS (SELECT 1 FROM messages WHERE thread_id = ?1 AND +from_email = ?2)",
                              thread_id, address);
}

// Passes over messages without the header, so the id returned may belong to an older message than
// the thread's newest.
Result<std::optional<ListHeaders>> newest_list_headers(Conn& conn, std::int64_t thread_id) {
  std::optional<ListHeaders> out;
  VL_CHECK(conn.each(
      "SELECT id, account_id, list_unsubscribe, list_unsubscribe_post FROM messages "
      "WHERE thread_id = ?1 AND list_unsubscribe IS NOT NULL ORDER BY internal_date DESC, id DESC LIMIT 1",
      [&](const Row& r) { out = ListHeaders{r.i64(0), r.i64(1), r.text(2), r.opt_text(3)}; }, thread_id));
  return out;
}

namespace {

// The clause is pasted into the statement, so it must be fixed text from this file; the value to
// match goes in as ?1, bound once however often the clause names it. The two flags tell whether
// each message is already in the trash and whether it is in the inbox.
Result<std::vector<TrashTarget>> trash_targets_where(Conn& conn, std::string_view where, const auto& param) {
  std::vector<TrashTarget> out;
  VL_CHECK(conn.each(
      "SELECT m.id, m.provider_message_id, m.thread_id, "
      "EXISTS (SELECT 1 FROM message_labels l WHERE l.message_id = m.id AND l.label_id = 'TRASH'), "
      "EXISTS (SELECT 1 FROM message_labels l WHERE l.message_id = m.id AND l.label_id = 'INBOX') "
      "FROM messages m WHERE " + std::string(where) + " ORDER BY m.id",
      [&](const Row& r) { out.push_back({r.i64(0), r.text(1), r.i64(2), r.i64(3) != 0, r.i64(4) != 0}); }, param));
  return out;
}

}  // namespace

Result<std::vector<TrashTarget>> trash_targets(Conn& conn, SenderMatch match, std::string_view sender) {
  if (match == SenderMatch::Is) return trash_targets_where(conn, "m.from_email = ?1", sender);
  return trash_targets_where(conn, "length(m.from_email) >= length(?1) AND substr(m.from_email, -length(?1)) = ?1",
                             sender);
}

Result<std::vector<TrashTarget>> trash_targets(Conn& conn, std::int64_t message_id) {
  // Gives a list of one, or an empty one for an unknown id, so callers can treat it like the
  // result for a sender.
  return trash_targets_where(conn, "m.id = ?1", message_id);
}

}  // namespace vorlane::store
