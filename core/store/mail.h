#pragma once
// The mail mirror outside the thread-list machinery: a thread's messages, stored content, attachment
// rows, labels, splits and remote-image grants. None opens a transaction of its own; every writer of
// messages or labels leaves the refresh of the touched threads (store::refresh_thread) to its caller,
// which makes it in the same transaction.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::store {

struct MessageContent {
  std::string from_email;
  std::string body_text;
  std::optional<std::string> body_html;
};

Result<std::vector<MessageDetail>> thread_messages(Conn& conn, std::int64_t thread_id);
Result<MessageContent> message_content(Conn& conn, std::int64_t message_id);
Result<std::vector<AttachmentMeta>> attachments(Conn& conn, std::int64_t message_id);
Result<std::vector<Label>> list_labels(Conn& conn);
Status replace_labels(Conn& conn, std::int64_t account_id, const std::vector<ProviderLabel>& labels);
Result<std::vector<Split>> list_splits(Conn& conn);
// A stored message found by its provider id, with its thread's provider id.
struct LocalMessage {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::string provider_thread_id;
};
Result<std::optional<LocalMessage>> find_message(Conn& conn, std::int64_t account_id,
                                                 std::string_view provider_message_id);
// The provider ids of the account's messages received at or after `since` (ms).
Result<std::vector<std::string>> provider_message_ids_since(Conn& conn, std::int64_t account_id, std::int64_t since);
// Deletes the message; drafts answering it lose the reference, and drafts of its thread lose the thread
// when it was the thread's last message.
Status delete_message(Conn& conn, const LocalMessage& message);

Result<std::set<std::string>> message_labels(Conn& conn, std::int64_t message_id);
Status add_message_labels(Conn& conn, std::int64_t message_id, const std::vector<std::string>& label_ids);
Status remove_message_labels(Conn& conn, std::int64_t message_id, const std::vector<std::string>& label_ids);
// Replaces every label of the message.
Status set_message_labels(Conn& conn, std::int64_t message_id, const std::set<std::string>& label_ids);

// What the attachment cache needs to fetch and name one attachment.
struct AttachmentSource {
  std::int64_t account_id = 0;
  std::string provider_message_id;
  std::string provider_attachment_id;
  std::string filename;
};
// None when the message has no attachment of that id.
Result<std::optional<AttachmentSource>> attachment_source(Conn& conn, std::int64_t message_id,
                                                          std::int64_t attachment_id);

Result<bool> is_image_allowed(Conn& conn, std::int64_t message_id);
Status allow_remote_images(Conn& conn, std::int64_t message_id);

// ---- What mailbox actions and triage read and change ----

// The thread's account; none when there is no such thread.
Result<std::optional<std::int64_t>> thread_account(Conn& conn, std::int64_t thread_id);
struct LabelTarget {
  std::int64_t message_id = 0;
  std::string provider_message_id;
  bool has_label = false;
};
// The thread's messages, oldest first (internal date, then id), each with whether it carries the label;
// with last_only, only the thread's last message.
Result<std::vector<LabelTarget>> label_targets(Conn& conn, std::int64_t thread_id, std::string_view label_id,
                                               bool last_only);
// Adds or removes one label of a message; adding a label it has, removing one it lacks, or naming a
// message that is gone changes nothing.
Status set_message_label(Conn& conn, std::int64_t message_id, std::string_view label_id, bool present);
// The message's triage split (none: not classified). The caller refreshes the thread.
Status set_message_split(Conn& conn, std::int64_t message_id, const std::optional<std::string>& split_id);
// The message's triage decision: its split, the sentence that explains it and how sure it is. The caller
// refreshes the thread.
Status set_message_triage(Conn& conn, std::int64_t message_id, std::string_view split_id, std::string_view reason,
                          double confidence);
// The same, but only when the split or the reason differs from the stored one (a new confidence alone is
// not written); answers whether the row changed.
// Errors: Db.
Result<bool> decide_message(Conn& conn, std::int64_t message_id, std::string_view split_id, std::string_view reason,
                            double confidence);
// The message's decision as it was, each part possibly none (not classified). The caller refreshes the thread.
Status set_message_decision(Conn& conn, std::int64_t message_id, const std::optional<std::string>& split_id,
                            const std::optional<std::string>& reason, std::optional<double> confidence);
// The same decision for every message of the thread. The caller refreshes the thread.
Status set_thread_triage(Conn& conn, std::int64_t thread_id, std::string_view split_id, std::string_view reason,
                         double confidence);
// A message's decision with its sender and account, as a move between splits reads them.
struct MessageDecision {
  std::int64_t id = 0;
  std::optional<std::string> split_id, reason;
  std::optional<double> confidence;
  std::string from_email;  // lower-cased
  std::int64_t account_id = 0;
  std::string account_email;  // lower-cased
};
// The thread's messages, newest first (internal date, then id).
// Errors: Db.
Result<std::vector<MessageDecision>> thread_decisions(Conn& conn, std::int64_t thread_id);
// The thread's newest message (internal date, then id) not sent from its account's address; with
// need_unread, none unless some message of the thread is unread.
Result<std::optional<std::int64_t>> newest_received(Conn& conn, std::int64_t thread_id, bool need_unread);
struct MessageSender {
  std::int64_t account_id = 0;
  std::string email;  // lower-cased
  std::optional<std::string> split_id;
};
Result<std::optional<MessageSender>> message_sender(Conn& conn, std::int64_t message_id);
struct ListHeaders {
  std::int64_t message_id = 0;
  std::int64_t account_id = 0;
  std::string list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
};
// The List-Unsubscribe headers of the thread's newest message that has one (internal date, then id).
Result<std::optional<ListHeaders>> newest_list_headers(Conn& conn, std::int64_t thread_id);
struct TrashTarget {
  std::int64_t message_id = 0;
  std::string provider_message_id;
  std::int64_t thread_id = 0;
  bool in_trash = false;
  bool in_inbox = false;
};
// How trash_targets picks messages by sender: the whole address, or its end (compared as text: no
// character is a wildcard).
enum class SenderMatch { Is, EndsWith };
// The messages of every account from the sender, by id, with whether they carry TRASH and INBOX.
Result<std::vector<TrashTarget>> trash_targets(Conn& conn, SenderMatch match, std::string_view sender);
// The same for one message (none when it is gone).
Result<std::vector<TrashTarget>> trash_targets(Conn& conn, std::int64_t message_id);

// The columns triage reasons about, as stored.
struct TriageColumns {
  std::int64_t account_id = 0;
  std::int64_t thread_id = 0;
  std::string from_email, from_name, subject, body_text, to_json, cc_json;
  bool has_unsubscribe = false;
  bool has_calendar = false;
  std::string attachment_names;
  bool has_attachments = false;
  std::optional<std::string> precedence, in_reply_to;
  std::string account_email;  // lower-cased
};
Result<std::optional<TriageColumns>> triage_columns(Conn& conn, std::int64_t message_id);
// Whether some message of the thread was sent from the address (compared as stored).
Result<bool> sent_in_thread(Conn& conn, std::int64_t thread_id, std::string_view address);

// Reads a JSON array of {name, email} objects; anything else reads as an empty list.
std::vector<EmailAddress> parse_address_list(std::string_view json_text);

}  // namespace vorlane::store
