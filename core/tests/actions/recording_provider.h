#pragma once
// A provider that notes the outbox's calls as text and serves the messages a test gives it to sync.
//   auto p = std::make_shared<support::RecordingProvider>();
//   p->fail_with = Error::provider("busy");      // every change call fails until cleared
//   p->calls()  ->  {"trash m1", "modify m1,m2 +[] -[INBOX]"}
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/stub_provider.h"

namespace vorlane::support {

class RecordingProvider : public StubProvider {
 public:
  Status modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) override {
    return note("modify " + join(ids) + " +[" + join(add) + "] -[" + join(remove) + "]");
  }
  Status trash(const std::vector<std::string>& ids) override { return note("trash " + join(ids)); }
  Status untrash(const std::vector<std::string>& ids) override { return note("untrash " + join(ids)); }
  Result<MessageRef> send_raw(const std::string& raw, const std::optional<std::string>&) override {
    VL_CHECK(note("send"));
    std::lock_guard lk(mu_);
    sent_.push_back(raw);
    return MessageRef{"sent" + std::to_string(sent_.size()), "t"};
  }
  Result<RawMessage> get_message(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = messages.find(id);
    if (it == messages.end()) return no();
    return it->second;
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  void fail(std::optional<Error> e) {
    std::lock_guard lk(mu_);
    fail_with_ = std::move(e);
  }

  std::map<std::string, RawMessage> messages;  // set before syncing

 private:
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  Status note(std::string call) {
    std::lock_guard lk(mu_);
    if (fail_with_) return vorlane::fail(*fail_with_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> sent_;
  std::optional<Error> fail_with_;
};

}  // namespace vorlane::support
