/*
 * Serves a whole mailbox from memory: messages, labels, drafts and a numbered change log, all kept
 * in st_ and guarded by mu_. Each provider operation takes the lock and then calls internal steps
 * that expect it to be held. Changes made by these operations go through record, which gives each
 * its own history id; history_since replays the log after a given id. Listing and searching share
 * one path that splits the query into terms, tests the messages outside trash and spam against
 * them, and pages the sorted hits. Page tokens are plain decimal offsets.
 */
#include "mock/mock_provider.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "mime/mime.h"
#include "mock/sample_gen.h"

namespace vorlane::mock {
namespace {

constexpr std::int64_t kDay = 86'400'000;
constexpr std::uint64_t kHistoryPage = 100;

// A decimal number with at most one leading "+"; none when anything else is there or it overflows.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // Checked after the sign is taken off, so a "+" alone is no number either.
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: with n at
    // 1844674407370955161 a last digit of 5 still passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The same with one leading "+" or "-".
std::optional<std::int64_t> parse_signed(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  else if (s.starts_with('+')) s.remove_prefix(1);
  // parse_unsigned accepts a "+" of its own, so without this check "-+5" and "++5" would pass as
  // numbers.
  if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  const auto n = parse_unsigned(s);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is valid only behind a minus sign.
  if (!n || *n > max + (negative ? 1 : 0)) return std::nullopt;
  // Negates while still unsigned, where wrapping is defined; negating the converted value would
  // overflow for the smallest int64.
  return negative ? static_cast<std::int64_t>(0 - *n) : static_cast<std::int64_t>(*n);
}

// Splits at white space; runs of it give no empty terms. The terms are views into query and must
// not outlive its characters.
std::vector<std::string_view> terms_of(std::string_view query) {
  std::vector<std::string_view> terms;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < query.size()) {
    while (i < query.size() && space(query[i])) ++i;
    const std::size_t begin = i;
    while (i < query.size() && !space(query[i])) ++i;
    if (i > begin) terms.push_back(query.substr(begin, i - begin));
  }
  return terms;
}

std::string_view strip_angles(std::string_view v) {
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  return v;
}

// The Message-ID of a raw message as GMime reads it (no angle brackets); none without one.
std::optional<std::string> message_id_of(const std::string& raw) {
  auto parsed = mime::Message::parse(raw);
  if (!parsed) return std::nullopt;
  const char* id = g_mime_message_get_message_id(parsed->gmime());
  if (!id) return std::nullopt;
  // Copied because the characters belong to the GMime message, which goes away with parsed on
  // return.
  return std::string(id);
}

// One term of a query, tested against one message. `newest` is the newest date in the mailbox.
class Matcher {
 public:
  // Operator names are matched with case as written. A term that fits none of them, an unknown
  // operator included, becomes plain text to look for. Values are copied, so a matcher does not
  // need the query string to stay alive.
  Matcher(std::string_view term, std::int64_t newest) {
    if (term.starts_with("rfc822msgid:")) {
      kind_ = Kind::MessageId;
      value_ = std::string(strip_angles(term.substr(12)));
    } else if (term.starts_with("newer_than:") && term.size() > 11 && term.ends_with('d')) {
      kind_ = Kind::NewerThan;
      // For "newer_than:7d" the substring is "7", and since_ lies 604,800,000 ms before the newest
      // message, not before the current time. A count that is no number is taken as 0, which
      // leaves just the messages dated at newest.
      const std::int64_t days = parse_signed(term.substr(11, term.size() - 12)).value_or(0);
      // In 128 bits: a huge count of days reaches back past any date instead of wrapping.
      const __int128 since = static_cast<__int128>(newest) - static_cast<__int128>(days) * kDay;
      since_ = since;
    } else if (term == "has:attachment") {
      kind_ = Kind::HasAttachment;
    } else if (term.starts_with("in:") || term.starts_with("label:")) {
      kind_ = Kind::Label;
      value_ = std::string(term.substr(term.find(':') + 1));
    } else {
      kind_ = Kind::Text;
      value_ = text::lower(term);
    }
  }

  // `lowered` caches the message's lower-cased text across the terms of one query.
  bool holds(const MockMessage& m, std::optional<std::string>& lowered) const {
    switch (kind_) {
      case Kind::MessageId:
        // A message that does not parse or has no Message-ID yields none, which equals no value,
        // not even an empty one.
        return message_id_of(m.raw) == value_;
      case Kind::NewerThan:
        return m.date >= since_;
      case Kind::HasAttachment: {
        // The first attachment exists exactly when the message has any.
        auto first = mime::fetch_attachment(m.raw, mime::attachment_id(0));
        return first.has_value();
      }
      case Kind::Label:
        // Compares with the label strings on the message, ignoring ASCII case; the display names
        // in st_.labels are not consulted.
        return std::any_of(m.labels.begin(), m.labels.end(), [&](const std::string& l) { return text::ascii_iequal(l, value_); });
      case Kind::Text:
        // The search runs over the whole raw source, headers included. Lower-casing it is put off
        // until the first text term needs it.
        if (!lowered) lowered = text::lower(m.raw);
        return lowered->find(value_) != std::string::npos;
    }
    return false;
  }

 private:
  enum class Kind { MessageId, NewerThan, HasAttachment, Label, Text };
  Kind kind_ = Kind::Text;
  std::string value_;
  __int128 since_ = 0;
};

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// A clock set before the epoch gives 0 instead of a negative date.
std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::vector<ProviderLabel> builtin_labels() {
  const auto system = [](const char* id, const char* name) { return ProviderLabel{id, name, std::nullopt, false}; };
  const auto user = [](const char* id, const char* name) { return ProviderLabel{id, name, std::nullopt, true}; };
  return {system("INBOX", "Inbox"),         system("SENT", "Sent"),       system("DRAFT", "Drafts"),
          system("TRASH", "Trash"),         system("SPAM", "Spam"),       system("STARRED", "Starred"),
          system("UNREAD", "Unread"),       system("IMPORTANT", "Important"), user("Label_1", "Travel"),
          user("Label_2", "Family"),        user("Label_3", "Work")};
}

}  // namespace

MockProvider::MockProvider() { st_.labels = builtin_labels(); }

std::shared_ptr<MockProvider> MockProvider::with_sample_mail(std::size_t threads, std::uint64_t seed) {
  auto p = std::make_shared<MockProvider>();
  MutexLock lock(p->mu_);
  SampleGen gen(seed);
  for (std::size_t t = 0; t < threads; ++t) {
    for (auto& m : gen.thread()) {
      MockMessage mm{m.thread_id, to_mime(m), std::set<std::string>(m.labels.begin(), m.labels.end()), m.date};
      // mm is complete before m.id is moved from, and a repeated id replaces the earlier message.
      p->st_.messages.insert_or_assign(std::move(m.id), std::move(mm));
    }
  }
  // The sample messages are not in the log, so history starts out empty at 1000: asking from 1000
  // gives no changes, asking from 999 gives history_expired.
  p->st_.history_id = 1000;
  p->st_.oldest_history = 1000;
  return p;
}

// ---- Internal steps, called with mu_ held ----------------------------------------------------

std::string MockProvider::new_id(char letter) {
  // One counter serves messages, threads and drafts, so no number is used twice across them. It is
  // written in hex with at least eight digits: number 26 for a message gives "mx0000001a".
  char buf[32];
  std::snprintf(buf, sizeof buf, "%cx%08llx", letter, static_cast<unsigned long long>(++st_.next_id));
  return buf;
}

// The id is raised before the entry is appended, so ids in the log strictly increase; the binary
// search in history_since depends on that.
void MockProvider::record(HistoryChange change) {
  ++st_.history_id;
  st_.log.emplace_back(st_.history_id, std::move(change));
}

// Stores raw under a new id with the single given label and the current time as its date, and
// starts a new thread when none is given. The map gets its copies of id and thread before both are
// moved into ref.
MessageRef MockProvider::add_message(const std::string& raw, const std::optional<std::string>& thread_id,
                                     const char* label) {
  std::string id = new_id('m');
  std::string thread = thread_id ? *thread_id : new_id('t');
  st_.messages.insert_or_assign(id, MockMessage{thread, raw, {label}, now_ms()});
  MessageRef ref{std::move(id), std::move(thread)};
  record(HistoryChange{HistoryChange::Added{ref}});
  return ref;
}

// Works through ids in order and stops at the first unknown one; the messages ahead of it are
// already changed and recorded. Only labels that really changed enter the log, so adding one that
// is already there leaves no history. A label in both lists is added, then removed.
Status MockProvider::set_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
  for (const auto& id : ids) {
    auto it = st_.messages.find(id);
    if (it == st_.messages.end()) return fail(Error::not_found("message " + id));
    auto& labels = it->second.labels;
    std::vector<std::string> added, removed;
    for (const auto& l : add)
      if (labels.insert(l).second) added.push_back(l);
    for (const auto& l : remove)
      if (labels.erase(l)) removed.push_back(l);
    if (!added.empty()) record(HistoryChange{HistoryChange::LabelsAdded{id, std::move(added)}});
    if (!removed.empty()) record(HistoryChange{HistoryChange::LabelsRemoved{id, std::move(removed)}});
  }
  return {};
}

MessageIdPage MockProvider::list(const std::optional<std::string>& query, const std::optional<std::string>& page_token,
                                 std::uint32_t page_size) const {
  // Taken over all messages, trash and spam included, so newer_than can count from a message the
  // listing itself leaves out.
  std::int64_t newest = 0;
  for (const auto& [id, m] : st_.messages) newest = std::max(newest, m.date);

  std::vector<Matcher> matchers;
  if (query)
    for (const auto term : terms_of(*query)) matchers.emplace_back(term, newest);

  std::vector<std::pair<const std::string*, const MockMessage*>> hits;
  for (const auto& [id, m] : st_.messages) {
    if (m.labels.contains("TRASH") || m.labels.contains("SPAM")) continue;
    std::optional<std::string> lowered;
    // With no query there are no matchers, and all_of over nothing is true, so every remaining
    // message is a hit.
    if (std::all_of(matchers.begin(), matchers.end(), [&](const Matcher& t) { return t.holds(m, lowered); }))
      hits.emplace_back(&id, &m);
  }
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    // Newest first, with equal dates ordered by id. Ids are unique, so the order is the same on
    // each call and offsets in page tokens fit together while the mailbox is unchanged.
    if (a.second->date != b.second->date) return a.second->date > b.second->date;
    return *a.first > *b.first;
  });

  const std::uint64_t start = page_token ? parse_unsigned(*page_token).value_or(0) : 0;
  // A page size of 0 would make stop equal start, and the next token would lead to the same empty
  // page again.
  const std::uint64_t size = page_size == 0 ? 1 : page_size;
  // Saturating: a token near the top of the range must not wrap round to the first page.
  const std::uint64_t stop = start > std::numeric_limits<std::uint64_t>::max() - size
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : start + size;
  MessageIdPage page;
  for (std::uint64_t i = start; i < std::min<std::uint64_t>(stop, hits.size()); ++i)
    page.refs.push_back(MessageRef{*hits[i].first, hits[i].second->thread_id});
  // With 25 hits and a size of 10 the tokens are "10" and "20"; the third page has stop at 30,
  // past the end, and carries none.
  if (stop < hits.size()) page.next_page_token = decimal(stop);
  return page;
}

// ---- Provider operations -------------------------------------------------------------------

Result<Profile> MockProvider::profile() {
  MutexLock lock(mu_);
  return Profile{std::string(kSampleAddress), decimal(st_.history_id), me().name};
}

Result<std::vector<ProviderLabel>> MockProvider::list_labels() {
  MutexLock lock(mu_);
  return st_.labels;
}

Result<MessageIdPage> MockProvider::list_message_ids(const std::optional<std::string>& query,
                                                     const std::optional<std::string>& page_token,
                                                     std::uint32_t page_size) {
  MutexLock lock(mu_);
  return list(query, page_token, page_size);
}

Result<RawMessage> MockProvider::get_message(const std::string& id) {
  MutexLock lock(mu_);
  const auto it = st_.messages.find(id);
  if (it == st_.messages.end()) return fail(Error::not_found("message " + id));
  const auto& m = it->second;
  return RawMessage{id, m.thread_id, {m.labels.begin(), m.labels.end()}, m.raw, m.date};
}

Result<HistoryPage> MockProvider::history_since(const std::string& start_history_id,
                                                const std::optional<std::string>& page_token) {
  MutexLock lock(mu_);
  const auto start = parse_unsigned(start_history_id);
  // The current history id is a valid start and gives an empty page. Anything unreadable, older
  // than oldest_history or ahead of the current id counts as expired.
  if (!start || *start < st_.oldest_history || *start > st_.history_id) return fail(Error::history_expired());
  // Finds the first entry after start, since the change numbered start is already known to the
  // caller.
  const auto first = std::upper_bound(st_.log.begin(), st_.log.end(), *start,
                                      [](std::uint64_t v, const auto& entry) { return v < entry.first; });
  const auto count = static_cast<std::uint64_t>(st_.log.end() - first);
  const std::uint64_t offset = page_token ? parse_unsigned(*page_token).value_or(0) : 0;
  HistoryPage page;
  page.history_id = decimal(st_.history_id);
  // The offset counts from start, so a token belongs with the same start id. From 1000 with
  // entries 1001 to 1250 the pages hold 100, 100 and 50 changes, with the tokens "100" and "200".
  // New changes go to the end of the log and do not shift the offsets.
  for (std::uint64_t i = offset; i < count && i - offset < kHistoryPage; ++i)
    page.changes.push_back(first[static_cast<std::ptrdiff_t>(i)].second);
  // Testing offset < count first keeps the unsigned subtraction from wrapping when a token points
  // past the end.
  if (offset < count && count - offset > kHistoryPage) page.next_page_token = decimal(offset + kHistoryPage);
  return page;
}

Status MockProvider::modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) {
  MutexLock lock(mu_);
  return set_labels(ids, add, remove);
}

Status MockProvider::trash(const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  return set_labels(ids, {"TRASH"}, {"INBOX"});
}

Status MockProvider::untrash(const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  return set_labels(ids, {}, {"TRASH"});
}

Result<MessageRef> MockProvider::send_raw(const std::string& raw, const std::optional<std::string>& thread_id) {
  MutexLock lock(mu_);
  return add_message(raw, thread_id, "SENT");
}

// The draft gets an id of its own that maps to the id of its message, so update_draft can swap the
// message while callers keep the same draft id.
Result<DraftRef> MockProvider::create_draft(const std::string& raw, const std::optional<std::string>& thread_id) {
  MutexLock lock(mu_);
  auto ref = add_message(raw, thread_id, "DRAFT");
  std::string draft = new_id('d');
  st_.drafts[draft] = ref.id;
  return DraftRef{std::move(draft), std::move(ref.id), std::move(ref.thread_id)};
}

Result<DraftRef> MockProvider::update_draft(const std::string& draft_id, const std::string& raw,
                                            const std::optional<std::string>& thread_id) {
  MutexLock lock(mu_);
  const auto it = st_.drafts.find(draft_id);
  if (it == st_.drafts.end()) return fail(Error::not_found("draft " + draft_id));
  st_.messages.erase(it->second);
  // The old message id has to be logged before it->second is overwritten below. The iterator stays
  // valid through add_message, which does not touch st_.drafts.
  record(HistoryChange{HistoryChange::Deleted{it->second}});
  auto ref = add_message(raw, thread_id, "DRAFT");
  it->second = ref.id;
  return DraftRef{draft_id, std::move(ref.id), std::move(ref.thread_id)};
}

Status MockProvider::delete_draft(const std::string& draft_id) {
  MutexLock lock(mu_);
  const auto it = st_.drafts.find(draft_id);
  if (it == st_.drafts.end()) return fail(Error::not_found("draft " + draft_id));
  // Moved out first because erasing the entry destroys the string, and the id is still needed for
  // the message and the log.
  const std::string message = std::move(it->second);
  st_.drafts.erase(it);
  st_.messages.erase(message);
  record(HistoryChange{HistoryChange::Deleted{message}});
  return {};
}

Result<std::optional<DraftRef>> MockProvider::find_draft(const std::string& rfc_message_id) {
  MutexLock lock(mu_);
  // message_id_of gives ids without angle brackets, so the wanted id is brought to the same form
  // before comparing.
  const std::string wanted(strip_angles(rfc_message_id));
  for (const auto& [draft, message] : st_.drafts) {
    const auto it = st_.messages.find(message);
    if (it != st_.messages.end() && message_id_of(it->second.raw) == wanted)
      return DraftRef{draft, message, it->second.thread_id};
  }
  return std::nullopt;
}

// Returns the first page of list alone, with max as its size, so a max of 0 still allows one
// result.
Result<std::vector<MessageRef>> MockProvider::search(const std::string& query, std::uint32_t max) {
  MutexLock lock(mu_);
  return list(query, std::nullopt, max).refs;
}

Result<std::vector<std::uint8_t>> MockProvider::fetch_attachment(const std::string& message_id,
                                                                 const std::string& attachment_id) {
  // The raw message is copied under the lock and decoded after its release, so a large attachment
  // does not hold up other calls. An unknown message is reported before a malformed attachment id.
  std::string raw;
  {
    MutexLock lock(mu_);
    const auto it = st_.messages.find(message_id);
    if (it == st_.messages.end()) return fail(Error::not_found("message " + message_id));
    raw = it->second.raw;
  }
  if (!mime::attachment_index(attachment_id)) return fail(Error::not_found("attachment " + attachment_id));
  auto content = VL_TRY(mime::fetch_attachment(raw, attachment_id));
  return std::vector<std::uint8_t>(content.data.begin(), content.data.end());
}

}  // namespace vorlane::mock
