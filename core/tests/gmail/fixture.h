#pragma once
// A Gmail client wired to the fake Google server, on a clock whose sleeps only move virtual time.
#include <gtest/gtest.h>

#include <mutex>

#include "gmail/client.h"
#include "support/fake_google.h"

namespace vorlane::gmail::testing {

class FakeClock final : public Clock {
 public:
  Instant now() override {
    std::lock_guard lk(mu_);
    return t_;
  }
  void sleep_until(Instant t) override {
    std::lock_guard lk(mu_);
    sleeps_.push_back(t - t_);
    targets_.push_back(t);
    t_ = std::max(t_, t);
  }
  void advance(Nanos d) {
    std::lock_guard lk(mu_);
    t_ += d;
  }
  std::vector<Nanos> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::vector<Instant> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  // Sleeps of at least half a second: backoffs (pacing sleeps of these tests are far shorter).
  std::vector<Nanos> backoffs() {
    std::vector<Nanos> out;
    for (auto d : sleeps())
      if (d >= std::chrono::milliseconds(500)) out.push_back(d);
    return out;
  }
  Instant start() const { return Instant{} + std::chrono::hours(1000); }

 private:
  std::mutex mu_;
  Instant t_ = Instant{} + std::chrono::hours(1000);
  std::vector<Nanos> sleeps_;
  std::vector<Instant> targets_;
};

struct Fixture {
  support::FakeGoogle google;
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GmailClient> client;

  explicit Fixture(std::optional<std::string> base = std::nullopt,
                   support::FakeGoogle::Connections connections = support::FakeGoogle::Connections::CloseEach)
      : google(std::chrono::milliseconds(0), connections) {
    google.grant("rt-0");
    EXPECT_TRUE(secrets->set(oauth::refresh_key("me@example.com"), "rt-0"));
    client = std::make_shared<GmailClient>(config(base), secrets, "Me@Example.com", clock);
  }
  GmailConfig config(std::optional<std::string> base = std::nullopt) {
    return GmailConfig{base.value_or(google.api_base()), google.oauth(), std::chrono::seconds(1), 95.0, 8};
  }
  std::size_t refreshes() const { return google.token_calls("refresh_token"); }
};

}  // namespace vorlane::gmail::testing
