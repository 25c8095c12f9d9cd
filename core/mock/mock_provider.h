#pragma once
// An in-memory mailbox that behaves like a small Gmail account: Gmail's system label ids, listing
// that hides trash and spam, a subset of the query operators, and a history log of every change.
// It serves the demo profile and lets sync, outbox and compose run without a network.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "provider/provider.h"

namespace vorlane::mock {

struct MockMessage {
  std::string thread_id;
  std::string raw;
  std::set<std::string> labels;  // byte order
  std::int64_t date = 0;         // internal date, ms since the epoch
};

class MockProvider final : public Provider {
 public:
  // The eleven labels, no messages, history id 1.
  MockProvider();
  // `threads` threads generated from `seed`, each message rendered to RFC 5322; history id 1000
  // and an empty log, so history read from the first profile holds only later changes, and history
  // from an earlier id is expired.
  static std::shared_ptr<MockProvider> with_sample_mail(std::size_t threads, std::uint64_t seed);

  std::string_view kind() const override { return "mock"; }
  Result<Profile> profile() override;
  Result<std::vector<ProviderLabel>> list_labels() override;
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>& query,
                                         const std::optional<std::string>& page_token,
                                         std::uint32_t page_size) override;
  Result<RawMessage> get_message(const std::string& id) override;
  Result<HistoryPage> history_since(const std::string& start_history_id,
                                    const std::optional<std::string>& page_token) override;
  Status modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) override;
  Status trash(const std::vector<std::string>& ids) override;
  Status untrash(const std::vector<std::string>& ids) override;
  Result<MessageRef> send_raw(const std::string& raw, const std::optional<std::string>& thread_id) override;
  Result<DraftRef> create_draft(const std::string& raw, const std::optional<std::string>& thread_id) override;
  Result<DraftRef> update_draft(const std::string& draft_id, const std::string& raw,
                                const std::optional<std::string>& thread_id) override;
  Status delete_draft(const std::string& draft_id) override;
  Result<std::optional<DraftRef>> find_draft(const std::string& rfc_message_id) override;
  Result<std::vector<MessageRef>> search(const std::string& query, std::uint32_t max) override;
  Result<std::vector<std::uint8_t>> fetch_attachment(const std::string& message_id,
                                                     const std::string& attachment_id) override;

 private:
  struct State {
    std::vector<ProviderLabel> labels;
    std::vector<std::pair<std::uint64_t, HistoryChange>> log;  // oldest first, consecutive ids
    std::map<std::string, MockMessage> messages;
    std::uint64_t history_id = 1;
    // History ids below this one are expired: the changes that came before it were never logged.
    std::uint64_t oldest_history = 0;
    std::map<std::string, std::string> drafts;  // draft id -> message id holding it
    std::uint64_t next_id = 0;
  };

  std::string new_id(char letter) VL_REQUIRES(mu_);
  void record(HistoryChange change) VL_REQUIRES(mu_);
  MessageRef add_message(const std::string& raw, const std::optional<std::string>& thread_id, const char* label)
      VL_REQUIRES(mu_);
  Status set_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove) VL_REQUIRES(mu_);
  MessageIdPage list(const std::optional<std::string>& query, const std::optional<std::string>& page_token,
                     std::uint32_t page_size) const VL_REQUIRES(mu_);

  Mutex mu_;
  State st_ VL_GUARDED_BY(mu_);
};

}  // namespace vorlane::mock
