#pragma once
// The one interface through which the core reaches a mail account's server, and the records it exchanges.
// Every operation blocks (network, pacing, retries): never call one on the IPC dispatch thread.
// Implementations are safe for concurrent calls from several threads.
//
// Errors. Any operation that reaches the server may fail with "the server's errors":
//   Auth      not signed in, or the server refused the account's credentials (the outbox waits for a sign-in)
//   Offline   the server could not be reached, even after retries (sync shows the account offline)
//   Provider  the server failed, or refused the request for another reason
//   Json      the server's answer could not be read
// An error marked unsent (Error::is_unsent) proves the request never left the machine. NotFound always
// means that the id named is unknown to the server; sync takes a message it cannot fetch as deleted.
// The conformance table in core/tests/provider holds every implementation to these lines.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "types/records.h"  // Quota: the request budget, also shown to the page

namespace vorlane {

// One message in a listing.
struct MessageRef {
  std::string id;
  std::string thread_id;  // empty when the server omitted it
  bool operator==(const MessageRef&) const = default;
};

// One page of a listing.
struct MessageIdPage {
  std::vector<MessageRef> refs;  // in the server's order
  std::optional<std::string> next_page_token;  // none on the last page
  bool operator==(const MessageIdPage&) const = default;
};

// One change of the mailbox since a history id; the variant index is the change's kind number.
struct HistoryChange {
  struct Added {
    MessageRef ref;
    bool operator==(const Added&) const = default;
  };
  struct Deleted {
    std::string id;
    bool operator==(const Deleted&) const = default;
  };
  struct LabelsAdded {
    std::string id;
    std::vector<std::string> label_ids;
    bool operator==(const LabelsAdded&) const = default;
  };
  struct LabelsRemoved {
    std::string id;
    std::vector<std::string> label_ids;
    bool operator==(const LabelsRemoved&) const = default;
  };
  std::variant<Added, Deleted, LabelsAdded, LabelsRemoved> change;
  bool operator==(const HistoryChange&) const = default;
};

struct HistoryPage {
  std::vector<HistoryChange> changes;  // in the server's order
  std::string history_id;              // where the next incremental pass starts
  std::optional<std::string> next_page_token;
  bool operator==(const HistoryPage&) const = default;
};

// One fetched message.
struct RawMessage {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  // The complete RFC 5322 message; from get_headers only the header block (CRLF lines, then an empty line).
  std::string raw;
  std::int64_t internal_date = 0;  // ms since the epoch of the server's receipt; 0 when unknown
  bool operator==(const RawMessage&) const = default;
};

// One server-side draft.
struct DraftRef {
  std::string id;
  std::string message_id;
  std::string thread_id;  // empty when the server omitted it
  bool operator==(const DraftRef&) const = default;
};

// The account as the server knows it.
struct Profile {
  std::string email;  // lower-cased
  std::string history_id;
  std::optional<std::string> display_name;
  bool operator==(const Profile&) const = default;
};

struct ProviderLabel {
  std::string id;
  std::string name;                  // empty when the server gave none
  std::optional<std::string> color;  // background colour as the server gives it
  bool user = false;                 // the user's own label (kind "user"), else a system label
  bool operator==(const ProviderLabel&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The provider kind stored with the account ("gmail", "mock").
  virtual std::string_view kind() const { return "gmail"; }

  // Errors: the server's.
  virtual Result<Profile> profile() = 0;
  // Errors: the server's.
  virtual Result<std::vector<ProviderLabel>> list_labels() = 0;
  // At most page_size references (0 counts as 1).
  // Errors: the server's.
  virtual Result<MessageIdPage> list_message_ids(const std::optional<std::string>& query,
                                                 const std::optional<std::string>& page_token,
                                                 std::uint32_t page_size) = 0;
  // Errors: NotFound for an unknown id; the server's.
  virtual Result<RawMessage> get_message(const std::string& id) = 0;
  // The header block and the server's snippet; none (the default) makes the caller fetch the whole message.
  // Errors: as get_message.
  virtual Result<std::optional<std::pair<RawMessage, std::string>>> get_headers(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
  virtual std::optional<Quota> quota() { return std::nullopt; }
  // Errors: as get_message.
  virtual Result<std::vector<std::string>> get_labels(const std::string& id) {
    auto m = get_message(id);
    if (!m) return fail(std::move(m).error());
    return std::move(m->label_ids);
  }
  // Errors: HistoryExpired when the server no longer holds the changes since that id, or cannot read the
  // id (sync then starts over from a full listing); the server's.
  virtual Result<HistoryPage> history_since(const std::string& start_history_id,
                                            const std::optional<std::string>& page_token) = 0;
  // Errors: NotFound for an unknown id, when the ids before it may be changed already (a server may skip
  // unknown ids instead); the server's.
  virtual Status modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) = 0;
  // Errors: NotFound for an unknown id, when the ids before it may be done already; the server's.
  virtual Status trash(const std::vector<std::string>& ids) = 0;
  // Errors: as trash.
  virtual Status untrash(const std::vector<std::string>& ids) = 0;
  // Never repeated once the request may have reached the server.
  // Errors: InvalidInput when the server refuses the message itself; the server's, of which only those
  // marked unsent prove that nothing was sent.
  virtual Result<MessageRef> send_raw(const std::string& raw, const std::optional<std::string>& thread_id) = 0;
  // Errors: as send_raw.
  virtual Result<DraftRef> create_draft(const std::string& raw, const std::optional<std::string>& thread_id) = 0;
  // Errors: NotFound for an unknown draft; the server's.
  virtual Result<DraftRef> update_draft(const std::string& draft_id, const std::string& raw,
                                        const std::optional<std::string>& thread_id) = 0;
  // Errors: as update_draft.
  virtual Status delete_draft(const std::string& draft_id) = 0;
  // The draft whose message carries this Message-ID (without angle brackets), none when there is none: how
  // a create whose answer was lost is found again instead of being made twice.
  // Errors: the server's (no such draft is none, not an error).
  virtual Result<std::optional<DraftRef>> find_draft(const std::string& rfc_message_id) = 0;
  // The first page of the listing for the query.
  // Errors: the server's.
  virtual Result<std::vector<MessageRef>> search(const std::string& query, std::uint32_t max) = 0;
  // attachment_id as stored by ingest ("att" and the position in the parsed message's attachment list).
  // Errors: NotFound for an unknown message or attachment; the server's.
  virtual Result<std::vector<std::uint8_t>> fetch_attachment(const std::string& message_id,
                                                             const std::string& attachment_id) = 0;
};

}  // namespace vorlane
