#include "store/ingest.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "sqlite3.h"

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

constexpr int kColumns = 29;
constexpr std::string_view kColumnList =
    "account_id, provider_message_id, thread_id, rfc_message_id, in_reply_to, references_ids, subject, from_name, "
    "from_email, to_json, cc_json, reply_to, addresses, date, internal_date, snippet, body_text, body_html, "
    "attachment_names, has_attachments, unread, list_unsubscribe, list_unsubscribe_post, has_calendar, size, "
    "precedence, sender_verified, search_text, body_pending";

// Calls run(v1, ..., v29): the columns ingest owns, in kColumnList order; body_pending is NULL when the
// statement is to leave it (insert: 0).
template <class F>
decltype(auto) with_columns(const Prepared& m, std::int64_t thread_id, F&& run) {
  const RawMessage& raw = m.raw;
  const Parsed& p = m.parsed;
  bool unread = false;
  for (const auto& l : raw.label_ids) unread = unread || l == "UNREAD";
  return run(m.account_id, raw.id, thread_id, p.rfc_message_id, p.in_reply_to, p.references_ids, p.subject,
             p.from.name ? std::string_view(*p.from.name) : std::string_view(), p.from.email, m.to_json, m.cc_json,
             p.reply_to, p.addresses, p.date, raw.internal_date, p.snippet, p.body_text, m.html, p.attachment_names,
             !p.attachments.empty(), unread, p.list_unsubscribe, p.list_unsubscribe_post, p.has_calendar,
             static_cast<std::int64_t>(raw.raw.size()), p.precedence, p.sender_verified, p.search_text, m.body_pending);
}

// New messages go in with one statement, because the full-text index writes its pending rows out as a segment
// whenever a statement of the transaction starts: one statement a message (or a group) would leave a segment
// each, to be merged again. SQLite takes at most 32,766 parameters a statement.
constexpr std::size_t kMaxGroup = 1000;

// A group is written by a statement of one of a few sizes, the rows past its own left NULL and passed over,
// so that the connection's cache keeps a statement of each size instead of one of every size a backfill's
// steps happen to take (one of 400 rows holds about a megabyte, and takes milliseconds to prepare).
std::size_t statement_rows(std::size_t n) {
  std::size_t rows = 1;
  while (rows < n) rows *= 4;
  return std::min(rows, kMaxGroup);
}

std::string value_rows(std::size_t rows, int columns) {
  std::string s;
  s.reserve(rows * (2 * static_cast<std::size_t>(columns) + 2));
  for (std::size_t r = 0; r < rows; ++r) {
    s += r ? ",(" : "(";
    for (int c = 0; c < columns; ++c) s += c ? ",?" : "?";
    s += ')';
  }
  return s;
}

std::string insert_sql(std::size_t rows) {
  std::string s = "INSERT INTO messages (" + std::string(kColumnList) + ") SELECT ";
  for (int c = 1; c < kColumns; ++c) s += "column" + std::to_string(c) + ",";
  s += "coalesce(column" + std::to_string(kColumns) + ",0) FROM (VALUES " + value_rows(rows, kColumns) +
       ") WHERE column1 IS NOT NULL RETURNING id, account_id, provider_message_id";
  return s;
}

// Stored messages written again (their bodies arriving, say) are rewritten with one statement, for the same
// reason as the insert: each row's values, then its id, joined on the id.
std::string update_sql(std::size_t rows) {
  std::string s = "UPDATE messages SET ";
  std::string_view cols = kColumnList;
  for (int c = 1; !cols.empty(); ++c) {
    const auto comma = cols.find(", ");
    const std::string_view name = cols.substr(0, comma);
    cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 2);
    if (c > 1) s += ", ";
    s += std::string(name) + " = ";
    s += c == kColumns ? "coalesce(v.column" + std::to_string(c) + ", messages." + std::string(name) + ")"
                       : "v.column" + std::to_string(c);
  }
  s += " FROM (VALUES " + value_rows(rows, kColumns + 1) + ") AS v WHERE messages.id = v.column" +
       std::to_string(kColumns + 1);
  return s;
}

struct Slot {
  std::int64_t thread_id = 0;
  std::optional<std::int64_t> existing, old_thread;
};

// The statement with each row's columns bound in turn, each followed by the stored row's id when `with_id`.
Result<Stmt> group_statement(Conn& conn, const std::string& sql, std::span<const Prepared> items,
                             std::span<const std::size_t> idx, const std::vector<Slot>& slots, bool with_id) {
  Stmt st = VL_TRY(conn.prepare(sql));
  st.reset();
  int c = 0;
  for (std::size_t i : idx) {
    with_columns(items[i], slots[i].thread_id, [&](const auto&... v) { (st.bind(++c, v), ...); });
    if (with_id) st.bind(++c, *slots[i].existing);
  }
  return st;
}

// Inserts items[idx[0..n)] in one statement and records their new ids.
Status insert_group(Conn& conn, std::span<const Prepared> items, std::span<const std::size_t> idx,
                    std::vector<Slot>& slots, std::vector<Ingested>& out) {
  Stmt st = VL_TRY(group_statement(conn, insert_sql(statement_rows(idx.size())), items, idx, slots, false));
  std::size_t got = 0;
  while (VL_TRY(st.step())) {
    const Row r = st.row();
    const std::int64_t id = r.i64(0), account = r.i64(1);
    const std::string_view pid = r.text_view(2);
    // Rows come back in the order of the values, in practice: look there first.
    auto is = [&](std::size_t i) { return items[i].account_id == account && items[i].raw.id == pid; };
    auto hit = got < idx.size() && is(idx[got]) ? idx.begin() + static_cast<std::ptrdiff_t>(got)
                                                 : std::find_if(idx.begin(), idx.end(), is);
    if (hit != idx.end()) {
      out[*hit] = Ingested{id, slots[*hit].thread_id};
      ++got;
    }
  }
  if (got != idx.size()) return fail(Error::db(SQLITE_INTERNAL, "inserted messages did not all come back"));
  return {};
}

Status update_group(Conn& conn, std::span<const Prepared> items, std::span<const std::size_t> idx,
                    const std::vector<Slot>& slots) {
  Stmt st = VL_TRY(group_statement(conn, update_sql(statement_rows(idx.size())), items, idx, slots, true));
  while (VL_TRY(st.step())) {
  }
  return {};
}

// A message inserted just now has no label or attachment rows to replace: foreign keys are always on, so
// deleting a message took its rows along, even when its id is used again.
Status write_labels_and_attachments(Conn& conn, const Prepared& m, std::int64_t message_id, bool fresh) {
  if (!fresh) VL_CHECK(conn.exec("DELETE FROM message_labels WHERE message_id = ?1", message_id));
  for (const auto& l : m.raw.label_ids) {
    VL_CHECK(conn.exec("INSERT OR IGNORE INTO message_labels (message_id, label_id) VALUES (?1, ?2)", message_id,
                       l));
  }
  if (!fresh) VL_CHECK(conn.exec("DELETE FROM attachments WHERE message_id = ?1", message_id));
  const auto& atts = m.parsed.attachments;
  for (std::size_t i = 0; i < atts.size(); ++i) {
    const auto& a = atts[i];
    VL_CHECK(conn.exec(
        "INSERT INTO attachments (message_id, provider_attachment_id, filename, mime_type, size, content_id, "
        "inline) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        message_id, mime::attachment_id(i), a.filename, a.mime_type, static_cast<std::int64_t>(a.size),
        a.content_id, a.inline_));
  }
  return {};
}

// Items [begin, end) name distinct messages: none can see another's row.
Status ingest_distinct(Conn& conn, std::span<const Prepared> items, std::size_t begin, std::size_t end,
                       std::vector<Slot>& slots, std::vector<Ingested>& out) {
  std::vector<std::size_t> fresh;
  for (std::size_t i = begin; i < end; ++i) {
    const Prepared& m = items[i];
    Slot& s = slots[i];
    // Looked up before it is inserted: an upsert finding the thread there writes its key into the unique
    // index again, which rewrites a page of that index for nearly every message.
    auto known = VL_TRY(conn.query_opt<std::int64_t>(
        "SELECT id FROM threads WHERE account_id = ?1 AND provider_thread_id = ?2", m.account_id, m.raw.thread_id));
    s.thread_id = known ? *known
                        : VL_TRY(conn.query_one<std::int64_t>(
                              "INSERT INTO threads (account_id, provider_thread_id) VALUES (?1, ?2) RETURNING id",
                              m.account_id, m.raw.thread_id));
    VL_CHECK(conn.each("SELECT id, thread_id FROM messages WHERE account_id = ?1 AND provider_message_id = ?2",
                       [&](const Row& r) {
                         s.existing = r.i64(0);
                         s.old_thread = r.i64(1);
                       },
                       m.account_id, m.raw.id));
    if (!s.existing) fresh.push_back(i);
  }

  for (std::size_t at = 0; at < fresh.size();) {
    const std::size_t n = std::min(fresh.size() - at, kMaxGroup);
    VL_CHECK(insert_group(conn, items, std::span(fresh).subspan(at, n), slots, out));
    at += n;
  }

  std::vector<std::size_t> stored;
  for (std::size_t i = begin; i < end; ++i) {
    if (!slots[i].existing) continue;
    stored.push_back(i);
    out[i] = Ingested{*slots[i].existing, slots[i].thread_id};
  }
  for (std::size_t at = 0; at < stored.size();) {
    const std::size_t n = std::min(stored.size() - at, kMaxGroup);
    VL_CHECK(update_group(conn, items, std::span(stored).subspan(at, n), slots));
    at += n;
  }

  for (std::size_t i = begin; i < end; ++i)
    VL_CHECK(write_labels_and_attachments(conn, items[i], out[i].message_id, !slots[i].existing));
  return {};
}

}  // namespace

Prepared prepare(std::int64_t account_id, RawMessage raw, Parsed parsed) {
  Prepared m;
  m.account_id = account_id;
  m.to_json = address_list_json(parsed.to);
  m.cc_json = address_list_json(parsed.cc);
  if (parsed.body_html) m.html = pack_html(*parsed.body_html);
  m.raw = std::move(raw);
  m.parsed = std::move(parsed);
  return m;
}

Result<Ingested> ingest(Conn& conn, std::int64_t account_id, const RawMessage& raw) {
  const Prepared m = prepare(account_id, raw, Parsed::stored_form(raw.raw));
  auto r = VL_TRY(ingest_batch(conn, std::span(&m, 1)));
  return r.front();
}

Result<std::vector<Ingested>> ingest_batch(Conn& conn, std::span<const Prepared> items) {
  std::vector<Ingested> out(items.size());
  std::vector<Slot> slots(items.size());
  // A message named twice starts a new run, so its second ingest finds the row of the first.
  std::set<std::pair<std::int64_t, std::string_view>> seen;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= items.size(); ++i) {
    if (i < items.size() && seen.emplace(items[i].account_id, items[i].raw.id).second) continue;
    VL_CHECK(ingest_distinct(conn, items, begin, i, slots, out));
    if (i == items.size()) break;
    seen.clear();
    seen.emplace(items[i].account_id, items[i].raw.id);
    begin = i;
  }

  // A draft answering in a thread that the provider emptied by moving its messages elsewhere goes with
  // them (to its reply target's new thread, else to where a message of it went), so the thread can go.
  for (const Slot& s : slots) {
    if (!s.old_thread || *s.old_thread == s.thread_id) continue;
    VL_CHECK(conn.exec(
        "UPDATE drafts SET thread_id = coalesce((SELECT thread_id FROM messages WHERE id = "
        "drafts.in_reply_to_message_id), ?2) WHERE thread_id = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM messages WHERE thread_id = ?1)",
        *s.old_thread, s.thread_id));
  }

  std::set<std::int64_t> touched;
  for (const Slot& s : slots) {
    touched.insert(s.thread_id);
    if (s.old_thread) touched.insert(*s.old_thread);
  }
  for (std::int64_t t : touched) VL_CHECK(refresh_thread(conn, t));
  return out;
}

}  // namespace vorlane::store::ingest
