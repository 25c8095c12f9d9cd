/*
 * Plain value types whose static fields() lists bind JSON keys to members; the generic writer and
 * reader in types/json.h walk those lists, so a record needs no conversion code of its own. The
 * order in fields() sets the key order, whatever the order of the members. A member's type sets
 * the reading rule: a std::optional takes a missing key or null, while other members must be
 * present. Records nest by value, so a key added to ThreadRow also appears in Page, ThreadDetail
 * and SearchHit. View differs in being a tagged union, whose tag selects the alternative to read.
 */
#pragma once
// The records exchanged with the page. Each field list is the JSON form: keys in writing order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "types/json.h"

namespace vorlane {

// ---- Thread lists ----

// A text usable as a template argument, naming a variant's tag.
template <std::size_t N>
struct TagText {
  // Includes the terminating zero, so "inbox" makes N 6. It has to stay public, as a class type
  // used for a template argument may not have private members.
  char text[N];
  // Left non-explicit so that TagOnly<"inbox"> can convert the literal and deduce N from it.
  constexpr TagText(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// A variant of a tagged union that carries nothing but its tag.
template <TagText Tag>
struct TagOnly {
  // Leaves out the terminating zero, 6 - 1 = 5 characters for "inbox"; with it the tag would not
  // equal the text read from JSON. The view points into the template argument object, which lives
  // as long as the program.
  static constexpr std::string_view tag{Tag.text, sizeof(Tag.text) - 1};
  // With an empty list the writer adds nothing after the tag and the reader asks for nothing more,
  // so the inbox view is just {"kind":"inbox"}.
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const TagOnly&) const = default;
};

// The mailbox view the page asks for; read from an object tagged by "kind".
struct View {
  using Inbox = TagOnly<"inbox">;
  // Hides the namespace's Split record inside View, where the plain name means this alternative.
  // It is read from {"kind":"split","id":"x"}; a missing id is refused even though the tag
  // matched.
  struct Split {
    static constexpr std::string_view tag = "split";
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Split::id)}; }
    bool operator==(const Split&) const = default;
  };
  // Hides the namespace's Label record in the same way. The id enters the index key unchanged, so
  // id "SENT" gives "label:SENT", the key that a Sent view has too.
  struct Label {
    static constexpr std::string_view tag = "label";
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Label::id)}; }
    bool operator==(const Label&) const = default;
  };
  using Snoozed = TagOnly<"snoozed">;
  using Sent = TagOnly<"sent">;
  using Drafts = TagOnly<"drafts">;
  // The query is plain text at this level: the reader accepts any string, the empty one included.
  struct Search {
    static constexpr std::string_view tag = "search";
    std::string query;
    static constexpr auto fields() { return std::tuple{field("query", &Search::query)}; }
    bool operator==(const Search&) const = default;
  };
  using Payload = std::variant<Inbox, Split, Label, Snoozed, Sent, Drafts, Search>;
  // An object whose "kind" matches no alternative is refused, for example with: key "kind":
  // unknown value "foo".
  static constexpr std::string_view tag_key = "kind";

  // A default-built View holds Inbox, the first type in Payload, so putting another type first
  // changes what View{} means.
  Payload payload;

  static View inbox() { return {Inbox{}}; }
  static View split(std::string id) { return {Split{std::move(id)}}; }
  static View label(std::string id) { return {Label{std::move(id)}}; }
  static View snoozed() { return {Snoozed{}}; }
  static View sent() { return {Sent{}}; }
  static View drafts() { return {Drafts{}}; }
  static View search(std::string query) { return {Search{std::move(query)}}; }
  // Gives null when the payload holds another alternative. The pointer refers into this View, so
  // it must not outlive it or be used after payload is assigned anew.
  template <class T>
  const T* get() const { return std::get_if<T>(&payload); }
  // The per-view index key the view reads; a search view has none.
  std::optional<std::string> key() const;
  // Compares the alternative as well as its contents: View::sent() and View::label("SENT") are
  // unequal although their index keys are the same.
  bool operator==(const View&) const = default;
};

// The defaults serve rows built in C++. The reader does not fall back on them: a row without
// "starred" is refused rather than read as not starred.
struct ThreadRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string subject;
  std::string sender_name;
  std::string sender_email;
  std::string snippet;
  std::int64_t last_date = 0;
  std::int64_t message_count = 0;
  bool unread = false;
  bool has_attachments = false;
  std::string split_id;
  // When empty it is written as "snoozedUntil":null and not left out; the reader takes null and a
  // missing key alike.
  std::optional<std::int64_t> snoozed_until;
  bool in_inbox = false;
  bool starred = false;
  bool body_pending = false;
  // A new member reaches the JSON only once it is listed here, whereas the defaulted comparison
  // covers it at once. Listing it as a plain type makes the key required, so texts written before
  // the change are refused; std::optional keeps them readable.
  static constexpr auto fields() {
    using T = ThreadRow;
    return std::tuple{field("id", &T::id),
                      field("accountId", &T::account_id),
                      field("subject", &T::subject),
                      field("senderName", &T::sender_name),
                      field("senderEmail", &T::sender_email),
                      field("snippet", &T::snippet),
                      field("lastDate", &T::last_date),
                      field("messageCount", &T::message_count),
                      field("unread", &T::unread),
                      field("hasAttachments", &T::has_attachments),
                      field("splitId", &T::split_id),
                      field("snoozedUntil", &T::snoozed_until),
                      field("inInbox", &T::in_inbox),
                      field("starred", &T::starred),
                      field("bodyPending", &T::body_pending)};
  }
  bool operator==(const ThreadRow&) const = default;
};

// The keyset position after which the next page starts.
struct Cursor {
  // Both halves are required: {"lastDate":5} alone fails because "threadId" is missing, so half a
  // position is never read as thread 0.
  std::int64_t last_date = 0;
  std::int64_t thread_id = 0;
  static constexpr auto fields() {
    return std::tuple{field("lastDate", &Cursor::last_date), field("threadId", &Cursor::thread_id)};
  }
  bool operator==(const Cursor&) const = default;
};

struct Page {
  std::vector<ThreadRow> items;
  // Without a cursor the key is still written: a page with no rows and no successor is
  // {"items":[],"nextCursor":null}.
  std::optional<Cursor> next_cursor;
  static constexpr auto fields() {
    return std::tuple{field("items", &Page::items), field("nextCursor", &Page::next_cursor)};
  }
  bool operator==(const Page&) const = default;
};

struct ThreadCount {
  std::int64_t total = 0;
  std::int64_t unread = 0;
  static constexpr auto fields() {
    return std::tuple{field("total", &ThreadCount::total), field("unread", &ThreadCount::unread)};
  }
  bool operator==(const ThreadCount&) const = default;
};

// ---- Reading a thread ----

struct EmailAddress {
  // No name and a blank name stay distinct: null or a missing key reads as empty, while "" reads
  // as a name of no characters.
  std::optional<std::string> name;
  std::string email;
  static constexpr auto fields() {
    return std::tuple{field("name", &EmailAddress::name), field("email", &EmailAddress::email)};
  }
  bool operator==(const EmailAddress&) const = default;
};

struct AttachmentMeta {
  std::int64_t id = 0;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  // The underscore is there because inline is a C++ keyword; the JSON key is plain "inline".
  bool inline_ = false;
  std::optional<std::string> content_id;
  static constexpr auto fields() {
    using T = AttachmentMeta;
    return std::tuple{field("id", &T::id),         field("filename", &T::filename),
                      field("mimeType", &T::mime_type), field("size", &T::size),
                      field("inline", &T::inline_),   field("contentId", &T::content_id)};
  }
  bool operator==(const AttachmentMeta&) const = default;
};

// One message of an opened thread: headers, labels and attachments, no body and no bcc.
struct MessageDetail {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  EmailAddress from;
  // A message without recipients still needs both lists: they are written as [], and null in place
  // of a list is refused as "expected an array, found null".
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::string subject;
  std::int64_t date = 0;
  std::string snippet;
  bool unread = false;
  std::vector<std::string> labels;
  std::vector<AttachmentMeta> attachments;
  std::optional<std::string> list_unsubscribe;
  bool has_calendar = false;
  bool body_pending = false;
  static constexpr auto fields() {
    using T = MessageDetail;
    return std::tuple{field("id", &T::id),
                      field("threadId", &T::thread_id),
                      field("from", &T::from),
                      field("to", &T::to),
                      field("cc", &T::cc),
                      field("subject", &T::subject),
                      field("date", &T::date),
                      field("snippet", &T::snippet),
                      field("unread", &T::unread),
                      field("labels", &T::labels),
                      field("attachments", &T::attachments),
                      field("listUnsubscribe", &T::list_unsubscribe),
                      field("hasCalendar", &T::has_calendar),
                      field("bodyPending", &T::body_pending)};
  }
  bool operator==(const MessageDetail&) const = default;
};

// The body of one message as the reading pane shows it.
struct MessageBody {
  // Says which message the body belongs to, which ThreadDetail needs because it carries a single
  // body beside a whole list of messages.
  std::int64_t message_id = 0;
  std::string html;
  bool had_remote_content = false;
  static constexpr auto fields() {
    using T = MessageBody;
    return std::tuple{field("messageId", &T::message_id), field("html", &T::html),
                      field("hadRemoteContent", &T::had_remote_content)};
  }
  bool operator==(const MessageBody&) const = default;
};

// Read depth first in field order, stopping at the first failure, whose error gives the full path,
// such as messages[1].from.email for the second message.
struct ThreadDetail {
  ThreadRow thread;
  std::vector<MessageDetail> messages;
  // Not optional: if it is left unset the whole object is still written, with messageId 0 and an
  // empty html.
  MessageBody body;
  static constexpr auto fields() {
    using T = ThreadDetail;
    return std::tuple{field("thread", &T::thread), field("messages", &T::messages), field("body", &T::body)};
  }
  bool operator==(const ThreadDetail&) const = default;
};

// ---- Accounts, labels, splits, snippets and saved searches ----

struct Account {
  std::int64_t id = 0;
  std::string provider;
  std::string email;
  std::optional<std::string> display_name;
  // Plain text to the reader, so any string is accepted, unlike an enum member, whose text must be
  // one of its listed texts.
  std::string sync_state;
  std::optional<std::int64_t> last_sync_at;
  static constexpr auto fields() {
    using T = Account;
    return std::tuple{field("id", &T::id),
                      field("provider", &T::provider),
                      field("email", &T::email),
                      field("displayName", &T::display_name),
                      field("syncState", &T::sync_state),
                      field("lastSyncAt", &T::last_sync_at)};
  }
  bool operator==(const Account&) const = default;
};

// The enumerators' values serve as positions in the text list below, so they must keep counting up
// from 0 without gaps.
enum class LabelKind { System, User };
// Must stay in the enumerators' order: writing User takes the text at position 1, "user", and
// reading "user" casts position 1 back to User. It also has to stay in the enum's namespace, where
// the generic code finds it by argument type.
constexpr std::array<std::string_view, 2> enum_texts(LabelKind) { return {"system", "user"}; }

struct Label {
  std::int64_t account_id = 0;
  std::string id;
  std::string name;
  // Applies to labels built in C++ without a kind; in JSON a missing "kind" is an error and does
  // not become User.
  LabelKind kind = LabelKind::User;
  std::optional<std::string> color;
  static constexpr auto fields() {
    using T = Label;
    return std::tuple{field("accountId", &T::account_id), field("id", &T::id), field("name", &T::name),
                      field("kind", &T::kind), field("color", &T::color)};
  }
  bool operator==(const Label&) const = default;
};

// The full split record, not the View alternative of the same name, which carries the id alone.
struct Split {
  std::string id;
  std::string name;
  std::int64_t position = 0;
  bool builtin = false;
  // Empty is written as null. An empty string is a value of its own and survives writing and
  // reading as "".
  std::optional<std::string> query;
  std::optional<std::string> description;
  static constexpr auto fields() {
    using T = Split;
    return std::tuple{field("id", &T::id),           field("name", &T::name),   field("position", &T::position),
                      field("builtin", &T::builtin), field("query", &T::query), field("description", &T::description)};
  }
  bool operator==(const Split&) const = default;
};

struct Snippet {
  std::int64_t id = 0;
  std::string name;
  // May be missing in JSON, while name and body may not; two snippets that differ only in null
  // against "" here compare unequal.
  std::optional<std::string> shortcut;
  std::string body;
  static constexpr auto fields() {
    using T = Snippet;
    return std::tuple{field("id", &T::id), field("name", &T::name), field("shortcut", &T::shortcut),
                      field("body", &T::body)};
  }
  bool operator==(const Snippet&) const = default;
};

struct SavedSearch {
  std::int64_t id = 0;
  std::string name;
  std::string query;
  static constexpr auto fields() {
    using T = SavedSearch;
    return std::tuple{field("id", &T::id), field("name", &T::name), field("query", &T::query)};
  }
  bool operator==(const SavedSearch&) const = default;
};

// ---- Actions ----

struct UndoToken {
  std::string token;
  std::string description;
  // Must be a JSON integer: 1.0 and 1e2 are refused, as for the other integer members.
  std::int64_t expires_at = 0;
  static constexpr auto fields() {
    using T = UndoToken;
    return std::tuple{field("token", &T::token), field("description", &T::description),
                      field("expiresAt", &T::expires_at)};
  }
  bool operator==(const UndoToken&) const = default;
};

// ---- Drafts ----

// Gmail's limit for the attachments of one message: checked wherever a file joins a draft and again when the
// message is built, so nothing larger is ever read whole.
inline constexpr std::int64_t kAttachmentLimit = std::int64_t{25} << 20;
// The texts of a draft over that limit: one file alone, or all of them together.
inline std::string too_large_text(std::string_view name) { return std::string(name) + " is larger than 25 MB"; }
// The limit above is 25 * 1,048,576 = 26,214,400 bytes. Both messages spell out 25 MB by hand, so
// a change of the constant has to be carried into them.
inline constexpr std::string_view kTooLargeTogether = "the attachments are larger than 25 MB together";

// A file attached to a draft, its bytes in Base64.
struct AttachmentUpload {
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;
  // Base64 spends 4 characters on every 3 bytes, so a file of exactly 26,214,400 bytes takes
  // 34,952,536 characters here. The length of this text must therefore not be compared with
  // kAttachmentLimit as if it were the file's size.
  std::string content_base64;
  static constexpr auto fields() {
    using T = AttachmentUpload;
    return std::tuple{field("filename", &T::filename), field("mimeType", &T::mime_type), field("size", &T::size),
                      field("contentBase64", &T::content_base64)};
  }
  bool operator==(const AttachmentUpload&) const = default;
};

// Its JSON can also be read as a DraftInput: the keys required there are all present, and the ones
// unknown there, such as "sendAt" and "state", are ignored.
struct Draft {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> thread_id;
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::vector<EmailAddress> bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::int64_t> send_at;
  // Held as text and not as SendState, so the reader does not check it against that enum's texts.
  std::string state;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> in_reply_to;
  // The files travel inside the record, contents included, so copying or comparing a Draft copies
  // or compares all their Base64 text.
  std::vector<AttachmentUpload> attachments;
  std::vector<std::string> kept_attachments;
  static constexpr auto fields() {
    using T = Draft;
    return std::tuple{field("id", &T::id),
                      field("accountId", &T::account_id),
                      field("threadId", &T::thread_id),
                      field("to", &T::to),
                      field("cc", &T::cc),
                      field("bcc", &T::bcc),
                      field("subject", &T::subject),
                      field("bodyText", &T::body_text),
                      field("sendAt", &T::send_at),
                      field("state", &T::state),
                      field("updatedAt", &T::updated_at),
                      field("inReplyTo", &T::in_reply_to),
                      field("attachments", &T::attachments),
                      field("keptAttachments", &T::kept_attachments)};
  }
  bool operator==(const Draft&) const = default;
};

// The draft fields the page sends to be saved.
struct DraftInput {
  // Unlike in Draft, the ids may be null or missing, so a caller must check them before use.
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> account_id;
  std::optional<std::int64_t> thread_id;
  std::optional<std::int64_t> in_reply_to;
  // The three recipient lists, the subject and the plain text are required even in an otherwise
  // blank draft: such input sends [] and "" instead of leaving the keys out.
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::vector<EmailAddress> bcc;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  // Keeps two cases apart: a missing key or null leaves the optional empty, while [] gives a
  // present list with no files. Test the optional itself before looking at the list.
  std::optional<std::vector<AttachmentUpload>> attachments;
  static constexpr auto fields() {
    using T = DraftInput;
    return std::tuple{field("id", &T::id),
                      field("accountId", &T::account_id),
                      field("threadId", &T::thread_id),
                      field("inReplyTo", &T::in_reply_to),
                      field("to", &T::to),
                      field("cc", &T::cc),
                      field("bcc", &T::bcc),
                      field("subject", &T::subject),
                      field("bodyText", &T::body_text),
                      field("bodyHtml", &T::body_html),
                      field("attachments", &T::attachments)};
  }
  bool operator==(const DraftInput&) const = default;
};

// ---- Search ----

struct SearchHit {
  ThreadRow thread;
  std::int64_t message_id = 0;
  std::string highlight;
  // A whole number such as 1 is read as 1.0, since a floating member takes any JSON number. NaN or
  // infinity is written as null, which the reader then refuses for this required key.
  double score = 0;
  bool remote = false;
  bool corrected = false;
  static constexpr auto fields() {
    using T = SearchHit;
    return std::tuple{field("thread", &T::thread),       field("messageId", &T::message_id),
                      field("highlight", &T::highlight), field("score", &T::score),
                      field("remote", &T::remote),       field("corrected", &T::corrected)};
  }
  bool operator==(const SearchHit&) const = default;
};

struct SearchResults {
  std::string query;
  // An empty result is written as "hits":[]. A fault in an element is reported by its position,
  // such as hits[0].thread.subject.
  std::vector<SearchHit> hits;
  bool from_server = false;
  double took_ms = 0;
  // Independent of the corrected flag on each hit: nothing in these records derives one from the
  // other, so whoever fills them keeps them in step.
  std::optional<std::string> corrected_query;
  static constexpr auto fields() {
    using T = SearchResults;
    return std::tuple{field("query", &T::query), field("hits", &T::hits), field("fromServer", &T::from_server),
                      field("tookMs", &T::took_ms), field("correctedQuery", &T::corrected_query)};
  }
  bool operator==(const SearchResults&) const = default;
};

// ---- Status, storage and latency ----

// The request budget a provider reports: used and allowed within a window of `window_secs`.
struct Quota {
  // The type sets the range the reader accepts: 4294967295 fits, 4294967296 is refused as out of
  // range, and -1 as a negative integer.
  std::uint32_t used = 0;
  std::uint32_t limit = 0;
  std::uint32_t window_secs = 0;
  static constexpr auto fields() {
    return std::tuple{field("used", &Quota::used), field("limit", &Quota::limit),
                      field("windowSecs", &Quota::window_secs)};
  }
  bool operator==(const Quota&) const = default;
};

struct AccountSyncStatus {
  std::int64_t account_id = 0;
  std::string state;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> error;
  std::int64_t bodies_pending = 0;
  // Optional only as a whole: once a quota object is present its three keys are required, and a
  // gap is reported as quota.used, prefixed with accounts[0] when read within a SyncStatus.
  std::optional<Quota> quota;
  static constexpr auto fields() {
    using T = AccountSyncStatus;
    return std::tuple{field("accountId", &T::account_id), field("state", &T::state),
                      field("lastSyncAt", &T::last_sync_at), field("error", &T::error),
                      field("bodiesPending", &T::bodies_pending), field("quota", &T::quota)};
  }
  bool operator==(const AccountSyncStatus&) const = default;
};

struct SyncStatus {
  std::vector<AccountSyncStatus> accounts;
  std::int64_t outbox_pending = 0;
  std::int64_t uncertain_sends = 0;
  // A status built in C++ counts as online until it is set otherwise; when read from JSON the key
  // must be there.
  bool online = true;
  std::string embed_model;
  static constexpr auto fields() {
    using T = SyncStatus;
    return std::tuple{field("accounts", &T::accounts), field("outboxPending", &T::outbox_pending),
                      field("uncertainSends", &T::uncertain_sends), field("online", &T::online),
                      field("embedModel", &T::embed_model)};
  }
  bool operator==(const SyncStatus&) const = default;
};

struct StorageUse {
  // These counters are written as unsigned 64-bit integers, so values above the signed maximum
  // stay positive in the JSON text.
  std::uint64_t db_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t messages_with_text = 0;
  std::uint64_t attachment_bytes = 0;
  static constexpr auto fields() {
    using T = StorageUse;
    return std::tuple{field("dbBytes", &T::db_bytes),
                      field("freeBytes", &T::free_bytes),
                      field("textBytes", &T::text_bytes),
                      field("indexBytes", &T::index_bytes),
                      field("messages", &T::messages),
                      field("messagesWithText", &T::messages_with_text),
                      field("attachmentBytes", &T::attachment_bytes)};
  }
  bool operator==(const StorageUse&) const = default;
};

// As with LabelKind, the values are positions in the text list, so a bucket inserted in the middle
// needs its text at the same place.
enum class LatencyBucket { Fast, Ok, Slow, Terrible };
// "slow" stands at position 2 and reads back as Slow. The match is exact, so "Slow" is refused as
// an unknown value.
constexpr std::array<std::string_view, 4> enum_texts(LatencyBucket) { return {"fast", "ok", "slow", "terrible"}; }

struct BucketShare {
  LatencyBucket bucket = LatencyBucket::Fast;
  std::int64_t count = 0;
  // If it is computed as count / total, a total of 0 gives 0.0 / 0.0, which is NaN; that is
  // written as null and cannot be read back into this member.
  double share = 0;
  static constexpr auto fields() {
    using T = BucketShare;
    return std::tuple{field("bucket", &T::bucket), field("count", &T::count), field("share", &T::share)};
  }
  bool operator==(const BucketShare&) const = default;
};

struct InteractionLatency {
  std::string interaction;
  std::int64_t count = 0;
  // Compared exactly by the defaulted equality, so two reports whose figures differ only by
  // rounding are unequal.
  double p50_ms = 0;
  double p95_ms = 0;
  static constexpr auto fields() {
    using T = InteractionLatency;
    return std::tuple{field("interaction", &T::interaction), field("count", &T::count),
                      field("p50Ms", &T::p50_ms), field("p95Ms", &T::p95_ms)};
  }
  bool operator==(const InteractionLatency&) const = default;
};

struct LatencyReport {
  // Stored beside the lists and not derived from them; whoever builds the report has to keep it in
  // step with the bucket counts.
  std::int64_t total = 0;
  // A list and not a fixed table: order and completeness are up to the builder, so look a bucket
  // up by its bucket member, not by position.
  std::vector<BucketShare> buckets;
  std::vector<InteractionLatency> interactions;
  static constexpr auto fields() {
    using T = LatencyReport;
    return std::tuple{field("total", &T::total), field("buckets", &T::buckets),
                      field("interactions", &T::interactions)};
  }
  bool operator==(const LatencyReport&) const = default;
};

}  // namespace vorlane
