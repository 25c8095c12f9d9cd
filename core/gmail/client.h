#pragma once
// The Gmail client of one account: every Gmail request goes through call_with, which paces the account's
// requests by quota units, keeps the access token fresh from the stored refresh token, and classifies and
// retries failures.
//
//   auto client = std::make_shared<gmail::GmailClient>(gmail::GmailConfig::from_env(), secrets, "me@x.com");
//   nlohmann::json j = VL_TRY(client->call_with("GET", "messages/abc?format=raw", std::nullopt, 60, true));
//
// Time is read and waited for through a Clock, so tests decide pacing and backoff without real waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "gmail/oauth.h"
#include "http/http.h"
#include "provider/provider.h"
#include "provider/secret_store.h"

namespace vorlane::gmail {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Set once, when the client's core shuts down: a wait for pacing or a backoff ends at once.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Until t or until set, whichever is first, on the steady clock.
  void wait_until(Instant t);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_until(Instant t) = 0;
  // The same, ended early by `stop`; a clock that only pretends to wait ignores it.
  virtual void sleep_until(Instant t, StopSignal& stop) {
    (void)stop;
    sleep_until(t);
  }
};
// The monotonic clock and real sleeps.
std::shared_ptr<Clock> steady_clock();

struct GmailConfig {
  std::string base_url;  // request paths are appended after a "/"
  std::optional<OAuthConfig> oauth;  // none when no OAuth client is configured
  Nanos retry_base = std::chrono::seconds(1);
  double units_per_sec = 95.0;
  std::uint32_t max_attempts = 8;

  // The Google API base (or VORLANE_GOOGLE_BASE's), the OAuth client when configured, the defaults above.
  static GmailConfig from_env();
};

// The request budget's start times: a request reserves the later of now and the next free slot, and moves
// the next slot on by its units at the configured rate. A backoff pushes the next slot out.
class Pacer {
 public:
  Pacer(Instant start, double units_per_sec) : next_(start), rate_(units_per_sec) {}
  Instant reserve(Instant now, std::uint32_t units);
  void hold_until(Instant t);

 private:
  Instant next_;
  double rate_;
};

// min(base × 2^n, 60 s) × (0.5 + r / 131072): the wait before attempt n + 2.
Nanos backoff_delay(Nanos base, std::uint32_t n, std::uint16_t r);

class GmailClient : public Provider {
 public:
  GmailClient(GmailConfig config, std::shared_ptr<SecretStore> secrets, std::string_view address,
              std::shared_ptr<Clock> clock = steady_clock());

  // One Gmail request: `path` relative to the base URL (may end in a query), an optional JSON body, its
  // quota units, and whether it may be repeated once it may have reached the server. Answers the parsed
  // JSON (null for an empty answer). Error details carry `path`, never the URL or a token.
  Result<nlohmann::json> call_with(std::string_view method, const std::string& path,
                                   const std::optional<nlohmann::json>& body, std::uint32_t units, bool retry);

  // Measurements only: `fn` is told, for every later attempt, the slot pacing reserved for it and the
  // moment it is handed to HTTP, after its slot and its access token (nullptr: off, the default).
  using SendObserver = void (*)(Instant slot, Instant sent);
  void observe_sends(SendObserver fn) { send_observer_.store(fn, std::memory_order_relaxed); }

  // Ends the client's waits and sends nothing more: a request waiting for its slot or a backoff, and every
  // later one, fails with Offline marked as never sent. For the core's shutdown, which then returns as soon
  // as the request on the wire ends.
  void stop() { stop_.set(); }

  const GmailConfig& config() const { return config_; }
  const std::string& refresh_key() const { return refresh_key_; }

  Result<Profile> profile() override;
  Result<std::vector<ProviderLabel>> list_labels() override;
  Result<MessageIdPage> list_message_ids(const std::optional<std::string>& query,
                                         const std::optional<std::string>& page_token,
                                         std::uint32_t page_size) override;
  Result<RawMessage> get_message(const std::string& id) override;
  Result<std::optional<std::pair<RawMessage, std::string>>> get_headers(const std::string& id) override;
  std::optional<Quota> quota() override;
  Result<std::vector<std::string>> get_labels(const std::string& id) override;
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
  Result<std::string> access_token();
  void forget_token();

  GmailConfig config_;
  std::string refresh_key_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<http::HttpAgent> agent_;
  std::shared_ptr<Clock> clock_;

  std::mutex token_mu_;
  std::optional<std::pair<std::string, Instant>> token_;
  std::mutex slot_mu_;
  Pacer pacer_;
  std::mutex usage_mu_;
  std::deque<std::pair<Instant, std::uint32_t>> usage_;
  std::atomic<SendObserver> send_observer_{nullptr};
  StopSignal stop_;
};

// A Gmail provider for the account: configuration from the environment, the default secret store. Makes
// no request and cannot fail.
std::shared_ptr<Provider> gmail_provider(std::string_view address);

}  // namespace vorlane::gmail
