/*
 * Wraps a provider so that a test can break chosen calls while the rest reach the mailbox behind
 * it. Three operations can be made to answer an error (profile, history_since and
 * list_message_ids) and get_message can be made to throw; the others pass their arguments straight
 * through. The counters and the token log are updated before a fault is decided, so a call that
 * fails is recorded like one that succeeds. The fault settings other than throw_on_get are plain
 * fields, to be changed while no other thread is using the provider.
 */
#pragma once
// Forwards to another provider and injects failures on chosen calls.
//   auto p = std::make_shared<support::FaultyProvider>(MockProvider::with_sample_mail(50, 42));
//   p->fail_history = Error::history_expired();   // every history_since answers it
//   p->fail_list_page = 3; p->list_error = Error::offline();  // the 3rd listing call fails once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "provider/provider.h"

namespace vorlane::support {

class FaultyProvider : public Provider {
 public:
  explicit FaultyProvider(std::shared_ptr<Provider> inner) : inner_(std::move(inner)) {}

  // A set error stays in force for later calls until the test resets it, unlike fail_list_call,
  // which matches a single call number.
  std::optional<Error> fail_profile;
  std::optional<Error> fail_history;
  int fail_list_call = 0;  // 1-based number of the list_message_ids call that fails (once)
  Error list_error = Error::offline();
  std::atomic<int> list_calls{0};
  std::atomic<int> history_calls{0};
  std::atomic<int> get_calls{0};
  std::atomic<bool> throw_on_get{false};  // get_message throws, as a broken provider might
  std::vector<std::optional<std::string>> list_tokens;  // page token of every listing call, in order

  std::string_view kind() const override { return inner_->kind(); }
  Result<Profile> profile() override {
    if (fail_profile) return fail(*fail_profile);
    return inner_->profile();
  }
  Result<std::vector<ProviderLabel>> list_labels() override { return inner_->list_labels(); }
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>& q, const std::optional<std::string>& t,
                                         std::uint32_t n) override {
    {
      std::lock_guard lk(mu_);
      list_tokens.push_back(t);
    }
    // The increment comes first, so the first call compares 1 and the default fail_list_call of 0
    // fails none. With fail_list_call = 3, calls 1 and 2 go through, call 3 answers list_error and
    // call 4 goes through again.
    if (++list_calls == fail_list_call) return fail(list_error);
    return inner_->list_message_ids(q, t, n);
  }
  Result<RawMessage> get_message(const std::string& id) override {
    ++get_calls;
    // The call is already counted here. The exception bypasses the Result, so a caller that only
    // looks at errors does not see it.
    if (throw_on_get) throw std::runtime_error("provider bug");
    return inner_->get_message(id);
  }
  Result<std::optional<std::pair<RawMessage, std::string>>> get_headers(const std::string& id) override {
    return inner_->get_headers(id);
  }
  std::optional<Quota> quota() override { return inner_->quota(); }
  Result<std::vector<std::string>> get_labels(const std::string& id) override { return inner_->get_labels(id); }
  Result<HistoryPage> history_since(const std::string& h, const std::optional<std::string>& t) override {
    ++history_calls;
    if (fail_history) return fail(*fail_history);
    return inner_->history_since(h, t);
  }
  Status modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) override {
    return inner_->modify_labels(ids, add, remove);
  }
  Status trash(const std::vector<std::string>& ids) override { return inner_->trash(ids); }
  Status untrash(const std::vector<std::string>& ids) override { return inner_->untrash(ids); }
  Result<MessageRef> send_raw(const std::string& raw, const std::optional<std::string>& t) override {
    return inner_->send_raw(raw, t);
  }
  Result<DraftRef> create_draft(const std::string& raw, const std::optional<std::string>& t) override {
    return inner_->create_draft(raw, t);
  }
  Result<DraftRef> update_draft(const std::string& d, const std::string& raw, const std::optional<std::string>& t) override {
    return inner_->update_draft(d, raw, t);
  }
  Status delete_draft(const std::string& d) override { return inner_->delete_draft(d); }
  Result<std::optional<DraftRef>> find_draft(const std::string& id) override { return inner_->find_draft(id); }
  Result<std::vector<MessageRef>> search(const std::string& q, std::uint32_t max) override {
    return inner_->search(q, max);
  }
  Result<std::vector<std::uint8_t>> fetch_attachment(const std::string& m, const std::string& a) override {
    return inner_->fetch_attachment(m, a);
  }

 private:
  // Guards the appends to list_tokens. Tests read that vector without the lock, so they do it once
  // the listing calls are over.
  std::mutex mu_;
  std::shared_ptr<Provider> inner_;
};

}  // namespace vorlane::support
