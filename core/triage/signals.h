#pragma once
// What triage knows of one stored message: its facts, its sender's history with the account, and the 13
// boolean signals that serve as rule fallback, the learned model's last features and the explanations.
// Pure reads: nothing here writes to the store.
//
//   auto facts = VL_TRY(triage::signals::load(conn, message_id));
//   triage::signals::Signals s = triage::signals::compute(facts, facts.sender);
//   if (s[triage::signals::kBulk]) reasons.push_back(triage::signals::kSentences[triage::signals::kBulk]);
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::triage::signals {

// What the user has done with one sender in one account; the default is a sender without a row.
struct SenderHistory {
  bool contact = false;
  bool replied = false;
  std::int64_t starred = 0;
  std::int64_t archived_unread = 0;
  std::int64_t unsubscribed = 0;
  std::optional<std::string> moved_split;
  bool operator==(const SenderHistory&) const = default;
};

struct MsgFacts {
  std::int64_t account_id = 0;
  std::int64_t thread_id = 0;
  std::string sender_email;  // lower-cased
  std::string sender_name;
  std::string subject;
  std::string account_email;  // lower-cased
  std::vector<std::string> to, cc;  // lower-cased
  std::optional<std::string> precedence;  // lower-cased
  std::optional<std::string> in_reply_to;
  std::string embed_text;
  bool has_unsubscribe = false;
  bool calendar = false;
  bool has_attachments = false;
  bool replied_in_thread = false;
  SenderHistory sender;
};

// The signals in their fixed order: the stored model's last 13 weights follow it.
enum Signal : std::size_t {
  kUnsubscribeHeader, kCalendar, kRepliedToSender, kContact, kNoreplySender, kReceiptSubject, kBulk,
  kSentDirectly, kNotAddressed, kAttachment, kArchivedUnread, kStarred, kUnsubscribed, kSignalCount
};
using Signals = std::array<bool, kSignalCount>;
// The explanation of each signal, in the same order.
inline constexpr std::array<std::string_view, kSignalCount> kSentences = {
    "Has an unsubscribe header.",         "Has a calendar invitation.",
    "You have replied to this sender.",   "From someone you have written to.",
    "Sent from a no-reply address.",      "The subject looks like a receipt or order.",
    "Marked as bulk mail.",               "Sent directly to you.",
    "Not addressed to you directly.",     "Has an attachment.",
    "You archive this sender unread.",    "You star mail from this sender.",
    "You unsubscribed from this sender.",
};

// Errors: NotFound "message {id}"; Db.
Result<MsgFacts> load(store::Conn& conn, std::int64_t message_id);
// `email` lower-cased.
// Errors: Db.
Result<SenderHistory> sender(store::Conn& conn, std::int64_t account_id, std::string_view email);
Signals compute(const MsgFacts& facts, const SenderHistory& history);
// "{name} {email}\n{subject}\n{first 1000 characters of the body}".
std::string embed_text(std::string_view name, std::string_view email, std::string_view subject, std::string_view body);
// The lower-cased addresses of a JSON list of {name, email}; text that does not read gives none.
std::vector<std::string> emails(std::string_view json_text);
bool is_noreply(std::string_view address);
bool is_receipt_subject(std::string_view subject);

}  // namespace vorlane::triage::signals
