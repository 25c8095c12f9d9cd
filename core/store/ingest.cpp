#include "store/ingest.h"

#include <nlohmann/json.hpp>

#include "store/pack.h"
#include "store/threads.h"

namespace vorlane::store::ingest {
namespace {

std::string address_list_json(const std::vector<EmailAddress>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : list) {
    nlohmann::ordered_json o;
    o["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
    o["email"] = a.email;
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<Ingested> ingest(Conn& conn, std::int64_t account_id, const RawMessage& raw) {
  auto parsed = Parsed::from_raw(raw.raw);
  return ingest_parsed(conn, account_id, raw, parsed ? *parsed : Parsed::unreadable(raw.raw));
}

Result<Ingested> ingest_parsed(Conn& conn, std::int64_t account_id, const RawMessage& raw, const Parsed& p) {
  const std::int64_t thread_id = VL_TRY(conn.query_one<std::int64_t>(
      "INSERT INTO threads (account_id, provider_thread_id) VALUES (?1, ?2) "
      "ON CONFLICT(account_id, provider_thread_id) DO UPDATE SET provider_thread_id = excluded.provider_thread_id "
      "RETURNING id",
      account_id, raw.thread_id));
  std::optional<std::int64_t> existing_id, old_thread;
  VL_CHECK(conn.each("SELECT id, thread_id FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                     [&](const Row& r) {
                       existing_id = r.i64(0);
                       old_thread = r.i64(1);
                     },
                     account_id, raw.id));

  const std::string to_json = address_list_json(p.to);
  const std::string cc_json = address_list_json(p.cc);
  const std::string from_name = p.from.name.value_or("");
  std::optional<std::vector<std::uint8_t>> html;
  if (p.body_html) html = pack_html(*p.body_html);
  bool unread = false;
  for (const auto& l : raw.label_ids) unread = unread || l == "UNREAD";
  const bool has_attachments = !p.attachments.empty();
  const auto size = static_cast<std::int64_t>(raw.raw.size());

  // The 27 columns ingest owns, bound as ?1..?27 by both the insert and the update.
  auto with_columns = [&](auto&& run, auto&&... extra) {
    return run(account_id, raw.id, thread_id, p.rfc_message_id, p.in_reply_to, p.references_ids, p.subject,
               from_name, p.from.email, to_json, cc_json, p.reply_to, p.addresses, p.date, raw.internal_date,
               p.snippet, p.body_text, html, p.attachment_names, has_attachments, unread, p.list_unsubscribe,
               p.list_unsubscribe_post, p.has_calendar, size, p.precedence, p.sender_verified, extra...);
  };
  std::int64_t message_id = 0;
  if (!existing_id) {
    message_id = VL_TRY(with_columns([&](const auto&... args) {
      return conn.query_one<std::int64_t>(
          "INSERT INTO messages (account_id, provider_message_id, thread_id, rfc_message_id, in_reply_to, "
          "references_ids, subject, from_name, from_email, to_json, cc_json, reply_to, addresses, date, "
          "internal_date, snippet, body_text, body_html, attachment_names, has_attachments, unread, "
          "list_unsubscribe, list_unsubscribe_post, has_calendar, size, precedence, sender_verified) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
          "?23, ?24, ?25, ?26, ?27) RETURNING id",
          args...);
    }));
  } else {
    message_id = *existing_id;
    VL_CHECK(with_columns(
        [&](const auto&... args) {
          return conn.exec(
              "UPDATE messages SET account_id = ?1, provider_message_id = ?2, thread_id = ?3, rfc_message_id = ?4, "
              "in_reply_to = ?5, references_ids = ?6, subject = ?7, from_name = ?8, from_email = ?9, "
              "to_json = ?10, cc_json = ?11, reply_to = ?12, addresses = ?13, date = ?14, internal_date = ?15, "
              "snippet = ?16, body_text = ?17, body_html = ?18, attachment_names = ?19, has_attachments = ?20, "
              "unread = ?21, list_unsubscribe = ?22, list_unsubscribe_post = ?23, has_calendar = ?24, size = ?25, "
              "precedence = ?26, sender_verified = ?27 WHERE id = ?28",
              args...);
        },
        message_id));
  }

  VL_CHECK(conn.exec("DELETE FROM message_labels WHERE message_id = ?1", message_id));
  for (const auto& l : raw.label_ids) {
    VL_CHECK(conn.exec("INSERT OR IGNORE INTO message_labels (message_id, label_id) VALUES (?1, ?2)", message_id,
                       l));
  }
  VL_CHECK(conn.exec("DELETE FROM attachments WHERE message_id = ?1", message_id));
  for (std::size_t i = 0; i < p.attachments.size(); ++i) {
    const auto& a = p.attachments[i];
    VL_CHECK(conn.exec(
        "INSERT INTO attachments (message_id, provider_attachment_id, filename, mime_type, size, content_id, "
        "inline) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        message_id, mime::attachment_id(i), a.filename, a.mime_type, static_cast<std::int64_t>(a.size),
        a.content_id, a.inline_));
  }

  VL_CHECK(refresh_thread(conn, thread_id));
  if (old_thread && *old_thread != thread_id) VL_CHECK(refresh_thread(conn, *old_thread));
  return Ingested{message_id, thread_id};
}

}  // namespace vorlane::store::ingest
