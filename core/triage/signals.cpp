/*
 * Turns one stored message into the facts and yes/no signals that triage decides on. load reads
 * the message row, normalises addresses and header text to lower case, and adds the sender's
 * history; compute then derives the signals from those values alone, without touching the store.
 * The text helpers below serve both steps, and their word lists are matched exactly, so they rely
 * on that lower-casing.
 */
#include "triage/signals.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "base/text.h"
#include "store/mail.h"

namespace vorlane::triage::signals {
namespace {

// Counted in code points, not bytes: 1000 two-byte characters keep 2000 bytes of the body.
constexpr std::size_t kEmbedBodyChars = 1000;

// Compared with a key that is_noreply has stripped to lower-case letters and digits, so an entry
// with a hyphen, dot or capital could never match.
constexpr std::array<std::string_view, 12> kNoreplyNames = {
    "notifications", "notification", "notify",  "notifier", "mailerdaemon", "automated",
    "autoreply",     "updates",      "alerts",  "alert",    "bounces",      "bounce"};
constexpr std::array<std::string_view, 9> kReceiptWords = {"receipt", "receipts", "invoice", "order",  "purchase",
                                                           "payment", "refund",   "booking", "bill"};
constexpr std::array<std::string_view, 4> kBulkPrecedence = {"bulk", "list", "junk", "auto"};

template <class List>
bool one_of(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Result<MsgFacts> load(store::Conn& conn, std::int64_t message_id) {
  auto row = VL_TRY(store::triage_columns(conn, message_id));
  if (!row) return fail(Error::not_found("message " + std::to_string(message_id)));
  MsgFacts f;
  f.account_id = row->account_id;
  f.thread_id = row->thread_id;
  f.sender_email = text::lower(row->from_email);
  f.sender_name = std::move(row->from_name);
  // Has to run before the subject is moved out of the row on the next line; the name is read from
  // f because the row's copy has already been moved.
  f.embed_text = embed_text(f.sender_name, f.sender_email, row->subject, row->body_text);
  f.subject = std::move(row->subject);
  f.account_email = std::move(row->account_email);
  f.to = emails(row->to_json);
  f.cc = emails(row->cc_json);
  // The names are searched as text, so an .ics attachment marks the message as a calendar one even
  // when has_calendar is unset.
  f.calendar = row->has_calendar || text::lower(row->attachment_names).find(".ics") != std::string::npos;
  if (row->precedence) f.precedence = text::lower(*row->precedence);
  f.in_reply_to = std::move(row->in_reply_to);
  f.has_unsubscribe = row->has_unsubscribe;
  f.has_attachments = row->has_attachments;
  f.replied_in_thread = VL_TRY(store::sent_in_thread(conn, f.thread_id, f.account_email));
  f.sender = VL_TRY(sender(conn, f.account_id, f.sender_email));
  return f;
}

Result<SenderHistory> sender(store::Conn& conn, std::int64_t account_id, std::string_view email) {
  SenderHistory h;
  // Without a matching row the callback does not run and h keeps its defaults, so an unknown
  // sender is no error.
  VL_CHECK(conn.each(
      "SELECT contact, replied, starred, archived_unread, unsubscribed, moved_split FROM triage_senders "
      "WHERE account_id = ?1 AND email = ?2",
      [&](const store::Row& r) {
        h = SenderHistory{r.i64(0) != 0, r.i64(1) != 0, r.i64(2), r.i64(3), r.i64(4), r.opt_text(5)};
      },
      account_id, email));
  return h;
}

Signals compute(const MsgFacts& f, const SenderHistory& h) {
  Signals s{};
  s[kUnsubscribeHeader] = f.has_unsubscribe;
  s[kCalendar] = f.calendar;
  s[kRepliedToSender] = h.replied;
  s[kContact] = h.contact;
  s[kNoreplySender] = is_noreply(f.sender_email);
  s[kReceiptSubject] = is_receipt_subject(f.subject);
  s[kBulk] = f.precedence && one_of(kBulkPrecedence, *f.precedence);
  s[kSentDirectly] = one_of(f.to, f.account_email);
  // Not simply the opposite of kSentDirectly: when the account appears only in cc, both signals
  // are false.
  s[kNotAddressed] = !one_of(f.to, f.account_email) && !one_of(f.cc, f.account_email);
  // An invitation counts as kCalendar only, even if the message carries other attachments too.
  s[kAttachment] = f.has_attachments && !f.calendar;
  s[kArchivedUnread] = h.archived_unread > 0;
  s[kStarred] = h.starred > 0;
  s[kUnsubscribed] = h.unsubscribed > 0;
  return s;
}

std::string embed_text(std::string_view name, std::string_view email, std::string_view subject,
                       std::string_view body) {
  // The cut falls after the 1000th character, never inside one.
  std::size_t end = 0;
  // Each pass consumes at least one byte, so the loop ends even on malformed UTF-8, where a bad
  // sequence counts as one character.
  for (std::size_t n = 0; n < kEmbedBodyChars && end < body.size(); ++n) {
    UChar32 c;
    std::int32_t i = static_cast<std::int32_t>(end);
    U8_NEXT(body.data(), i, static_cast<std::int32_t>(body.size()), c);
    end = static_cast<std::size_t>(i);
  }
  std::string out;
  // The 3 covers the space and the two newlines between the parts.
  out.reserve(name.size() + email.size() + subject.size() + end + 3);
  out.append(name).append(" ").append(email).append("\n").append(subject).append("\n").append(body.substr(0, end));
  return out;
}

std::vector<std::string> emails(std::string_view json_text) {
  std::vector<std::string> out;
  for (const auto& a : store::parse_address_list(json_text)) out.push_back(text::lower(a.email));
  return out;
}

bool is_noreply(std::string_view address) {
  // Without an "@" find gives npos, and substr then takes the whole address.
  const std::string_view local = address.substr(0, address.find('@'));
  std::string key;
  for (char c : local) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
    else if (c >= 'A' && c <= 'Z') key += static_cast<char>(c - 'A' + 'a');
  }
  // The first two match as prefixes, the list only as a whole: "No-Reply-42@" becomes "noreply42"
  // and matches, while "product-updates@" becomes "productupdates" and does not.
  return key.starts_with("noreply") || key.starts_with("donotreply") || one_of(kNoreplyNames, key);
}

bool is_receipt_subject(std::string_view subject) {
  const std::string s = text::lower(subject);
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative value for malformed bytes, which therefore separate words.
    const bool w = c >= 0 && text::is_alphanumeric(static_cast<char32_t>(c));
    if (w && !in_word) word_start = static_cast<std::size_t>(at);
    // Only whole words count. In "your order 7" the space at byte 10 closes the word begun at 5,
    // giving "order"; "reorder" is not in the list.
    if (!w && in_word && one_of(kReceiptWords, std::string_view(s).substr(word_start, at - word_start))) return true;
    in_word = w;
  }
  // A word that runs to the end of the subject has no separator after it to trigger the check in
  // the loop.
  if (in_word && one_of(kReceiptWords, std::string_view(s).substr(word_start))) return true;
  // An order number: "#" followed by at least three digits.
  for (std::size_t h = s.find('#'); h != std::string::npos; h = s.find('#', h + 1)) {
    // The bound keeps the three-character range inside the string: "#123" has size 4 and passes
    // with h = 0, "#12" has size 3 and stops before any digit is read.
    if (h + 3 < s.size() && std::all_of(s.begin() + h + 1, s.begin() + h + 4, [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

}  // namespace vorlane::triage::signals
