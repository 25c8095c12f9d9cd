/*
 * Gives test providers a base in which an operation nobody expected fails visibly instead of
 * answering empty data. A subclass overrides the few calls its test needs, as HeldMailbox does,
 * and inherits the failure for the rest. The methods kind, get_headers, get_labels and quota are
 * not overridden here and stay as Provider declares them.
 */
#pragma once
// A Provider whose every operation answers NotFound "stub" unless a test overrides it.
#include <atomic>

#include "provider/provider.h"

namespace vorlane::support {

class StubProvider : public Provider {
 public:
  Result<Profile> profile() override { return no(); }
  Result<std::vector<ProviderLabel>> list_labels() override { return no(); }
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>&, const std::optional<std::string>&,
                                         std::uint32_t) override {
    return no();
  }
  Result<RawMessage> get_message(const std::string&) override { return no(); }
  Result<HistoryPage> history_since(const std::string&, const std::optional<std::string>&) override { return no(); }
  Status modify_labels(const std::vector<std::string>&, const std::vector<std::string>&,
                       const std::vector<std::string>&) override {
    return no();
  }
  Status trash(const std::vector<std::string>&) override { return no(); }
  Status untrash(const std::vector<std::string>&) override { return no(); }
  Result<MessageRef> send_raw(const std::string&, const std::optional<std::string>&) override { return no(); }
  Result<DraftRef> create_draft(const std::string&, const std::optional<std::string>&) override { return no(); }
  Result<DraftRef> update_draft(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return no();
  }
  Status delete_draft(const std::string&) override { return no(); }
  Result<std::optional<DraftRef>> find_draft(const std::string&) override { return no(); }
  Result<std::vector<MessageRef>> search(const std::string&, std::uint32_t) override { return no(); }
  Result<std::vector<std::uint8_t>> fetch_attachment(const std::string&, const std::string&) override { return no(); }

 protected:
  // Returning the bare std::unexpected rather than a Result lets one helper serve the whole class:
  // it converts to a Result of whatever value type, and to Status.
  static std::unexpected<Error> no() { return fail(Error::not_found("stub")); }
};

}  // namespace vorlane::support
