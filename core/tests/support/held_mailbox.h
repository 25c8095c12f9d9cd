#pragma once
// A mailbox of `n` messages, all of the last 30 days, whose message fetches can be held at a gate: a first
// sync that is still running when a test wants it to be.
//   auto box = std::make_shared<support::HeldMailbox>(2000, 101);  // the 101st fetch and later ones wait
//   ASSERT_TRUE(box->wait_held(8));       // eight fetches are waiting
//   box->count_from_now(); box->open();   // fetches begun from here on are counted in late()
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "support/stub_provider.h"

namespace vorlane::support {

class HeldMailbox final : public StubProvider {
 public:
  // Fetches from number `hold_from` on (1-based, counting get_message calls) wait until open().
  HeldMailbox(int n, int hold_from) : n_(n), hold_from_(hold_from) {}

  std::string_view kind() const override { return "mock"; }
  Result<Profile> profile() override {
    count_request();
    return Profile{"held@example.com", "100", std::nullopt};
  }
  Result<std::vector<ProviderLabel>> list_labels() override {
    count_request();
    return std::vector<ProviderLabel>{};
  }
  Result<HistoryPage> history_since(const std::string&, const std::optional<std::string>&) override {
    count_request();
    return HistoryPage{{}, "100", std::nullopt};
  }
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>&, const std::optional<std::string>& token,
                                         std::uint32_t max) override {
    count_request();
    const int from = token ? std::stoi(*token) : 0;
    const int to = std::min(n_, from + static_cast<int>(max));
    MessageIdPage page;
    for (int i = from; i < to; ++i) page.refs.push_back({"m" + std::to_string(i), "t" + std::to_string(i)});
    if (to < n_) page.next_page_token = std::to_string(to);
    return page;
  }
  Result<RawMessage> get_message(const std::string& id) override {
    count_request();
    fetches_.fetch_add(1);
    {
      std::unique_lock lk(mu_);
      if (++started_ >= hold_from_ && !open_) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
      }
    }
    return RawMessage{id, "t" + id.substr(1), {"INBOX"},
                      "From: Ann <ann@example.com>\r\nSubject: Message " + id + "\r\nMessage-ID: <" + id +
                          "@example.com>\r\n\r\nBody.\r\n",
                      now_ms()};
  }

  // Whether `k` fetches are waiting at the gate (gives up after a minute).
  bool wait_held(int k) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return held_ >= k; });
  }
  int held() {
    std::lock_guard lk(mu_);
    return held_;
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Requests begun from now on are counted in late().
  void count_from_now() { counting_.store(true); }
  int late() const { return late_.load(); }
  int fetches() const { return fetches_.load(); }

 private:
  void count_request() {
    if (counting_.load()) late_.fetch_add(1);
  }

  const int n_;
  const int hold_from_;
  std::atomic<bool> counting_{false};
  std::atomic<int> late_{0};
  std::atomic<int> fetches_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int held_ = 0;
  bool open_ = false;
};

}  // namespace vorlane::support
