// The Provider operations of GmailClient: each one request (or one per chunk or id) through call_with, and
// the strict reading of Gmail's JSON records.
#include <charconv>

#include "base/base64.h"
#include "base/text.h"
#include "gmail/client.h"
#include "gmail/codec.h"
#include "mime/mime.h"

namespace vorlane::gmail {
namespace {

using json = nlohmann::json;

// Reads a listed key: absent (or, for optional keys, null) gives none; any other type fails the answer.
struct Reader {
  // Holds a reference, so the parsed answer must outlive the Reader and those made from it by
  // records and record.
  const json& j;
  // Path to the object for error texts. A missing id in a history answer reads, for example,
  // "history.history[2].messagesAdded[0].message.id: missing".
  std::string where;

  Error bad(std::string_view key, std::string_view want) const {
    return Error::json(where + "." + std::string(key) + ": expected " + std::string(want));
  }
  // Returns the value without a type check; list_message_ids and history_since use it directly
  // where a wrong type should count as absent.
  const json* find(std::string_view key) const {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
  Result<std::optional<std::string>> text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // Null is a present value that is not text, so it fails here too.
    if (!v->is_string()) return fail(bad(key, "text"));
    return v->get<std::string>();
  }
  Result<std::string> required_text(std::string_view key) const {
    auto v = VL_TRY(text(key));
    if (!v) return fail(Error::json(where + "." + std::string(key) + ": missing"));
    return *v;
  }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    const json* v = find(key);
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) return fail(bad(key, "a list of text"));
    for (const auto& e : *v) {
      // One wrong element fails the list; nothing is skipped.
      if (!e.is_string()) return fail(bad(key, "a list of text"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // A list of records; absent gives none. `null_ok` also lets null stand for absent.
  Result<std::vector<Reader>> records(std::string_view key, bool null_ok = false) const {
    const json* v = find(key);
    std::vector<Reader> out;
    if (!v || (null_ok && v->is_null())) return out;
    if (!v->is_array()) return fail(bad(key, "a list"));
    std::size_t i = 0;
    for (const auto& e : *v) {
      if (!e.is_object()) return fail(bad(key, "a list of objects"));
      out.push_back({e, where + "." + std::string(key) + "[" + std::to_string(i++) + "]"});
    }
    return out;
  }
  Result<std::optional<Reader>> record(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_object()) return fail(bad(key, "an object"));
    return Reader{*v, where + "." + std::string(key)};
  }
};

// Makes the first Reader of an answer; records and record do the same object check for nested
// ones.
Result<Reader> top(const json& j, std::string where) {
  if (!j.is_object()) return fail(Error::json(where + ": expected an object"));
  return Reader{j, std::move(where)};
}

// GRef: "id" required, "threadId" empty when absent.
Result<MessageRef> read_ref(const Reader& r) {
  MessageRef ref;
  ref.id = VL_TRY(r.required_text("id"));
  ref.thread_id = VL_TRY(r.text("threadId")).value_or("");
  return ref;
}

// A GMessage's common fields, "internalDate" read leniently.
struct GMessage {
  RawMessage m;
  // Which of these is filled depends on the format the caller asked for, so their absence is no
  // error.
  std::optional<std::string> raw, snippet;
  // A list of pairs keeps the order and repeated names such as Received.
  std::vector<std::pair<std::string, std::string>> headers;
};

std::int64_t internal_date(const std::optional<std::string>& s) {
  if (!s) return 0;
  std::string_view v = *s;
  // from_chars accepts a minus sign but no plus sign.
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The text must be consumed to its end: "12x" stops at x and gives 0, as do an empty string and
  // a number beyond 64 bits.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
  return out;
}

// Shared by get_message, get_headers and get_labels, which ask for different formats; id and
// threadId are needed in each.
Result<GMessage> read_message(const json& j) {
  auto r = VL_TRY(top(j, "message"));
  GMessage g;
  g.m.id = VL_TRY(r.required_text("id"));
  // Required here, whereas read_ref accepts a reference without a thread.
  g.m.thread_id = VL_TRY(r.required_text("threadId"));
  g.m.label_ids = VL_TRY(r.texts("labelIds"));
  g.m.internal_date = internal_date(VL_TRY(r.text("internalDate")));
  g.raw = VL_TRY(r.text("raw"));
  g.snippet = VL_TRY(r.text("snippet"));
  if (auto payload = VL_TRY(r.record("payload"))) {
    for (const auto& h : VL_TRY(payload->records("headers")))
      g.headers.emplace_back(VL_TRY(h.required_text("name")), VL_TRY(h.required_text("value")));
  }
  return g;
}

Result<DraftRef> read_draft(const json& j) {
  auto r = VL_TRY(top(j, "draft"));
  DraftRef d;
  d.id = VL_TRY(r.required_text("id"));
  auto msg = VL_TRY(r.record("message"));
  // Absence is no error to record, so the need for a message is enforced here.
  if (!msg) return fail(Error::json("draft.message: missing"));
  auto ref = VL_TRY(read_ref(*msg));
  d.message_id = std::move(ref.id);
  d.thread_id = std::move(ref.thread_id);
  return d;
}

json message_body(const std::string& raw, const std::optional<std::string>& thread_id) {
  json b = {{"raw", base64url_encode(raw)}};
  // Without a thread the key is left out, not sent as null.
  if (thread_id) b["threadId"] = *thread_id;
  return b;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // Moving past the inserted text keeps it from being searched again, so a replacement that
  // contains from cannot loop.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

bool header_name_ok(std::string_view name) {
  // A colon would shift the border between name and value: "A:B" with value "c" would read back as
  // header A with "B: c".
  if (name.find(':') != std::string_view::npos) return false;
  // White space anywhere splits the name into more than one piece.
  std::size_t pos = 0;
  auto first = text::next_word(name, pos);
  return first ? first->size() == name.size() : name.empty();
}

}  // namespace

Result<Profile> GmailClient::profile() {
  auto j = VL_TRY(call_with("GET", "profile", std::nullopt, 1, true));
  Profile p;
  // Read leniently: a missing or mistyped field leaves its default in p instead of failing the
  // call.
  if (j.is_object()) {
    if (auto e = j.find("emailAddress"); e != j.end() && e->is_string()) p.email = text::lower(e->get<std::string>());
    if (auto h = j.find("historyId"); h != j.end() && h->is_string()) p.history_id = h->get<std::string>();
  }
  return p;
}

Result<std::vector<ProviderLabel>> GmailClient::list_labels() {
  auto j = VL_TRY(call_with("GET", "labels", std::nullopt, 1, true));
  std::vector<ProviderLabel> out;
  if (!j.is_object()) return out;
  auto labels = j.find("labels");
  if (labels == j.end() || !labels->is_array()) return out;
  auto text_at = [](const json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& l : *labels) {
    auto id = text_at(l, "id");
    // An entry without a text id is skipped and the rest of the list is kept. Having an id also
    // settles that l is an object, which the find below relies on.
    if (!id) continue;
    ProviderLabel p;
    p.id = std::move(*id);
    p.name = text_at(l, "name").value_or("");
    // A missing type differs from "system" as well, so such a label counts as the user's.
    p.user = text_at(l, "type") != std::optional<std::string>("system");
    if (auto c = l.find("color"); c != l.end()) p.color = text_at(*c, "backgroundColor");
    out.push_back(std::move(p));
  }
  return out;
}

Result<MessageIdPage> GmailClient::list_message_ids(const std::optional<std::string>& q,
                                                    const std::optional<std::string>& page_token,
                                                    std::uint32_t page_size) {
  // 0 becomes 1 and 1000 becomes 500.
  const std::uint32_t size = std::clamp<std::uint32_t>(page_size, 1, 500);
  const std::string path =
      "messages?" + http::query({{"maxResults", std::to_string(size)}, {"q", q}, {"pageToken", page_token}});
  auto j = VL_TRY(call_with("GET", path, std::nullopt, 5, true));
  MessageIdPage page;
  // A null answer counts as an empty page without a next page, so paging ends.
  if (j.is_null()) return page;
  auto r = VL_TRY(top(j, "listing"));
  for (const auto& m : VL_TRY(r.records("messages", true))) page.refs.push_back(VL_TRY(read_ref(m)));
  // A token that is not text is ignored, which makes this the last page.
  if (auto t = r.find("nextPageToken"); t && t->is_string()) page.next_page_token = t->get<std::string>();
  return page;
}

Result<RawMessage> GmailClient::get_message(const std::string& id) {
  auto j = VL_TRY(call_with("GET", "messages/" + id + "?format=raw", std::nullopt, 60, true));
  auto g = VL_TRY(read_message(j));
  // Gmail sends the whole message as base64url in raw; the decoded bytes go into m.raw, and
  // undecodable text is a Provider error, not Json.
  auto raw = base64::decode(g.raw.value_or(""), base64::Alphabet::Url);
  if (!raw) return fail(Error::provider("message " + id + ": bad base64: " + raw.error()));
  g.m.raw = std::move(*raw);
  return std::move(g.m);
}

Result<std::optional<std::pair<RawMessage, std::string>>> GmailClient::get_headers(const std::string& id) {
  auto j = VL_TRY(call_with("GET", "messages/" + id + "?format=metadata", std::nullopt, 20, true));
  auto g = VL_TRY(read_message(j));
  std::string block;
  for (const auto& [name, value] : g.headers) {
    // A header whose name cannot be written on a header line is dropped; the others stay.
    if (!header_name_ok(name)) continue;
    block += name;
    block += ": ";
    // A line break inside a value would start a new header line or end the block early, so CR and
    // LF each become a space.
    for (char c : value) block += (c == '\r' || c == '\n') ? ' ' : c;
    block += "\r\n";
  }
  // The empty line ends the header section, so m.raw is a message without a body.
  block += "\r\n";
  g.m.raw = std::move(block);
  std::string snippet = g.snippet.value_or("");
  // The snippet arrives with HTML entities. &amp; must come last: "&amp;lt;" then gives the
  // literal "&lt;", while decoding it first would turn it into "<".
  snippet = replace_all(std::move(snippet), "&#39;", "'");
  snippet = replace_all(std::move(snippet), "&quot;", "\"");
  snippet = replace_all(std::move(snippet), "&lt;", "<");
  snippet = replace_all(std::move(snippet), "&gt;", ">");
  snippet = replace_all(std::move(snippet), "&amp;", "&");
  return std::pair{std::move(g.m), std::move(snippet)};
}

Result<std::vector<std::string>> GmailClient::get_labels(const std::string& id) {
  auto j = VL_TRY(call_with("GET", "messages/" + id + "?format=minimal", std::nullopt, 20, true));
  return std::move(VL_TRY(read_message(j)).m.label_ids);
}

Result<HistoryPage> GmailClient::history_since(const std::string& start, const std::optional<std::string>& page_token) {
  const std::string path =
      "history?" + http::query({{"startHistoryId", start}, {"maxResults", "500"}, {"pageToken", page_token}});
  auto j = call_with("GET", path, std::nullopt, 2, true);
  if (!j) {
    // Gmail answers 404 when the start id is too old to continue from; the caller gets a kind of
    // its own for that, apart from other failures.
    if (j.error().kind() == Error::Kind::NotFound) return fail(Error::history_expired());
    return fail(std::move(j).error());
  }
  HistoryPage page;
  // Stays at start unless the answer brings a historyId, so an empty answer does not lose the
  // caller's position.
  page.history_id = start;
  if (j->is_null()) return page;
  auto r = VL_TRY(top(*j, "history"));
  for (const auto& h : VL_TRY(r.records("history", true))) {
    // All added, then deleted, then labels added, then labels removed, whatever the key order.
    for (const auto& e : VL_TRY(h.records("messagesAdded"))) {
      auto msg = VL_TRY(e.record("message"));
      if (!msg) return fail(Error::json(e.where + ".message: missing"));
      (void)VL_TRY(e.texts("labelIds"));
      page.changes.push_back({HistoryChange::Added{VL_TRY(read_ref(*msg))}});
    }
    for (const auto& e : VL_TRY(h.records("messagesDeleted"))) {
      auto msg = VL_TRY(e.record("message"));
      if (!msg) return fail(Error::json(e.where + ".message: missing"));
      (void)VL_TRY(e.texts("labelIds"));
      // Only the id is kept, though read_ref has also checked the type of threadId.
      page.changes.push_back({HistoryChange::Deleted{VL_TRY(read_ref(*msg)).id}});
    }
    // Both lists have the same shape; the key picks which change is recorded.
    for (const char* key : {"labelsAdded", "labelsRemoved"}) {
      for (const auto& e : VL_TRY(h.records(key))) {
        auto msg = VL_TRY(e.record("message"));
        if (!msg) return fail(Error::json(e.where + ".message: missing"));
        auto id = VL_TRY(read_ref(*msg)).id;
        auto labels = VL_TRY(e.texts("labelIds"));
        if (std::string_view(key) == "labelsAdded")
          page.changes.push_back({HistoryChange::LabelsAdded{std::move(id), std::move(labels)}});
        else
          page.changes.push_back({HistoryChange::LabelsRemoved{std::move(id), std::move(labels)}});
      }
    }
  }
  // The records above are read strictly, but a mistyped historyId or nextPageToken is passed over.
  if (auto h = r.find("historyId"); h && h->is_string()) page.history_id = h->get<std::string>();
  if (auto t = r.find("nextPageToken"); t && t->is_string()) page.next_page_token = t->get<std::string>();
  return page;
}

Status GmailClient::modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                                  const std::vector<std::string>& remove) {
  // Ids go out in groups of 1000: 2500 ids make requests for 0-999, 1000-1999 and 2000-2499, and
  // an empty list makes none. A failure ends the loop while earlier groups stay changed.
  for (std::size_t i = 0; i < ids.size(); i += 1000) {
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + 1000));
    json body = {{"ids", std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(i), end)},
                 {"addLabelIds", add},
                 {"removeLabelIds", remove}};
    VL_CHECK(call_with("POST", "messages/batchModify", body, 50, true));
  }
  return {};
}

Status GmailClient::trash(const std::vector<std::string>& ids) {
  // The first failure returns at once, and ids already handled stay in the trash.
  for (const auto& id : ids) VL_CHECK(call_with("POST", "messages/" + id + "/trash", std::nullopt, 5, true));
  return {};
}

Status GmailClient::untrash(const std::vector<std::string>& ids) {
  for (const auto& id : ids) VL_CHECK(call_with("POST", "messages/" + id + "/untrash", std::nullopt, 5, true));
  return {};
}

Result<MessageRef> GmailClient::send_raw(const std::string& raw, const std::optional<std::string>& thread_id) {
  // Sending twice would deliver two messages, so the last argument is false, as in create_draft.
  auto j = VL_TRY(call_with("POST", "messages/send", message_body(raw, thread_id), 100, false));
  return read_ref(VL_TRY(top(j, "sent message")));
}

Result<DraftRef> GmailClient::create_draft(const std::string& raw, const std::optional<std::string>& thread_id) {
  // Not repeated once it may have reached the server: a lost answer would otherwise leave a second draft.
  auto j = VL_TRY(call_with("POST", "drafts", json{{"message", message_body(raw, thread_id)}}, 10, false));
  return read_draft(j);
}

Result<DraftRef> GmailClient::update_draft(const std::string& draft_id, const std::string& raw,
                                           const std::optional<std::string>& thread_id) {
  json body = {{"id", draft_id}, {"message", message_body(raw, thread_id)}};
  // Putting the same content again leaves the same draft, so unlike create_draft this passes true.
  auto j = VL_TRY(call_with("PUT", "drafts/" + draft_id, body, 15, true));
  return read_draft(j);
}

Status GmailClient::delete_draft(const std::string& draft_id) {
  VL_CHECK(call_with("DELETE", "drafts/" + draft_id, std::nullopt, 10, true));
  return {};
}

Result<std::optional<DraftRef>> GmailClient::find_draft(const std::string& rfc_message_id) {
  // One result is enough, as only the front of the list is read; query escapes the ":" after
  // rfc822msgid and special characters in the id.
  const std::string path =
      "drafts?" + http::query({{"maxResults", "1"}, {"q", "rfc822msgid:" + rfc_message_id}});
  auto j = VL_TRY(call_with("GET", path, std::nullopt, 5, true));
  if (j.is_null()) return std::nullopt;
  auto r = VL_TRY(top(j, "draft listing"));
  auto drafts = VL_TRY(r.records("drafts", true));
  if (drafts.empty()) return std::nullopt;
  return read_draft(drafts.front().j);
}

Result<std::vector<MessageRef>> GmailClient::search(const std::string& q, std::uint32_t max) {
  // Fetches one page: max is clamped to 1 to 500 by list_message_ids, and the next page token is
  // dropped.
  return std::move(VL_TRY(list_message_ids(q, std::nullopt, max)).refs);
}

Result<std::vector<std::uint8_t>> GmailClient::fetch_attachment(const std::string& message_id,
                                                                const std::string& attachment_id) {
  // Ids that attachment_index recognises are resolved locally: the whole message is fetched and
  // the part is taken from its raw bytes. Other ids go to Gmail's attachment request.
  if (mime::attachment_index(attachment_id)) {
    auto m = VL_TRY(get_message(message_id));
    auto content = VL_TRY(mime::fetch_attachment(m.raw, attachment_id));
    return std::vector<std::uint8_t>(content.data.begin(), content.data.end());
  }
  auto j = VL_TRY(call_with("GET", "messages/" + message_id + "/attachments/" + attachment_id, std::nullopt, 5, true));
  std::string data;
  if (j.is_object())
    if (auto d = j.find("data"); d != j.end() && d->is_string()) data = d->get<std::string>();
  auto bytes = base64::decode(data, base64::Alphabet::Url);
  if (!bytes) return fail(Error::provider("attachment: bad base64: " + bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace vorlane::gmail
