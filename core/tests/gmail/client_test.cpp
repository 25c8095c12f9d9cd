#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fixture.h"
#include "support/eventually.h"

namespace vorlane::gmail {
namespace {

using namespace std::chrono_literals;
using support::FakeGoogle;
using testing::Fixture;

Nanos secs(double s) { return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s)); }

void expect_near(Nanos got, Nanos want) { EXPECT_LE(std::chrono::abs(got - want), 1us) << got.count() << " vs " << want.count(); }

TEST(Pacer, RequestsStartAtTheRateInTheOrderTheyReserved) {
  const Instant t0{};
  Pacer p(t0, 95.0);
  EXPECT_EQ(p.reserve(t0, 5), t0);
  expect_near(p.reserve(t0, 60) - t0, secs(5 / 95.0));
  expect_near(p.reserve(t0 + 10ms, 1) - t0, secs(65 / 95.0));
  // Idle time is not banked: a request after a pause starts at once.
  EXPECT_EQ(p.reserve(t0 + 10s, 1), t0 + 10s);
  p.hold_until(t0 + 20s);
  EXPECT_EQ(p.reserve(t0 + 11s, 1), t0 + 20s);
  p.hold_until(t0 + 1s);  // never moves back
  expect_near(p.reserve(t0 + 11s, 1) - t0, 20s + secs(1 / 95.0));
}

TEST(Backoff, DoublesFromTheBaseUpToAMinuteScaledIntoHalfToWhole) {
  struct Case {
    std::uint32_t n;
    std::uint16_t r;
    Nanos want;
  } cases[] = {{0, 0, 500ms},        {0, 65535, secs(0.5 + 65535 / 131072.0)},
               {3, 0, 4s},           {5, 32768, secs(32 * 0.75)},
               {6, 0, 30s},          {40, 65535, secs(60 * (0.5 + 65535 / 131072.0))}};
  for (const auto& c : cases) expect_near(backoff_delay(1s, c.n, c.r), c.want);
}

std::vector<std::pair<Instant, Instant>> g_sends;  // (slot, sent) as the client reports them

TEST(GmailClient, PacesRequestsByTheirUnits) {
  Fixture f;
  auto& c = *f.client;
  g_sends.clear();
  c.observe_sends([](Instant slot, Instant sent) { g_sends.emplace_back(slot, sent); });
  ASSERT_TRUE(c.call_with("GET", "profile", std::nullopt, 5, true));
  ASSERT_TRUE(c.call_with("GET", "profile", std::nullopt, 60, true));
  ASSERT_TRUE(c.call_with("GET", "profile", std::nullopt, 1, true));
  const auto targets = f.clock->targets();
  ASSERT_EQ(targets.size(), 2u);  // the first request starts at once
  expect_near(targets[0] - f.clock->start(), secs(5 / 95.0));
  expect_near(targets[1] - targets[0], secs(60 / 95.0));
  // Each request is reported with the slot it was given; on this clock it goes out in that very slot.
  ASSERT_EQ(g_sends.size(), 3u);
  EXPECT_EQ(g_sends[0].first, f.clock->start());
  EXPECT_EQ(g_sends[1].first, targets[0]);
  EXPECT_EQ(g_sends[2].first, targets[1]);
  for (const auto& [slot, sent] : g_sends) EXPECT_EQ(sent, slot);
  EXPECT_EQ(c.quota(), (Quota{66, 6000, 60}));
  f.clock->advance(60s - secs(65 / 95.0));  // the first entry is now exactly 60 s old and still counts
  EXPECT_EQ(c.quota()->used, 66u);
  f.clock->advance(1ms);
  EXPECT_EQ(c.quota()->used, 61u);
  f.clock->advance(60s);
  EXPECT_EQ(c.quota()->used, 0u);
  // A retry's slot is the end of its backoff.
  f.google.fault("GET", "profile", {.status = 503});
  ASSERT_TRUE(c.call_with("GET", "profile", std::nullopt, 1, true));
  c.observe_sends(nullptr);
  ASSERT_EQ(g_sends.size(), 5u);
  EXPECT_EQ(g_sends[4].first, f.clock->targets().back());
  EXPECT_GE(g_sends[4].first - g_sends[3].first, 500ms);
}

TEST(GmailClient, ConcurrentRequestsShareOneRefresh) {
  Fixture f;
  f.google.set_access_lifetime(100);
  auto burst = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 100; ++i)
      threads.emplace_back([&] { ok += f.client->call_with("GET", "profile", std::nullopt, 1, true).has_value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 100);
  };
  burst();  // no token yet
  EXPECT_EQ(f.refreshes(), 1u);
  f.clock->advance(100s);  // the cached token has expired
  burst();
  EXPECT_EQ(f.refreshes(), 2u);
}

TEST(GmailClient, ATokenIsRefreshedWhenLessThanAMinuteOfItsLifeRemains) {
  for (auto [left, refreshed] : {std::pair{59s, true}, std::pair{61s, false}}) {
    Fixture f;
    f.google.set_access_lifetime(600);
    ASSERT_TRUE(f.client->profile());
    f.clock->advance(600s - left - 1s);  // pacing has moved the clock by a few ms at most
    ASSERT_TRUE(f.client->profile());
    EXPECT_EQ(f.refreshes(), refreshed ? 2u : 1u) << left.count();
  }
}

TEST(GmailClient, AHugeTokenLifetimeCountsAsADay) {
  // The largest lifetimes overflow seconds, nanoseconds or the clock's time point when taken as given.
  for (std::uint64_t life : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                             std::uint64_t{10'000'000'000}, std::uint64_t{86'400'000}}) {
    SCOPED_TRACE(life);
    Fixture f;
    f.google.set_access_lifetime(life);
    ASSERT_TRUE(f.client->profile());
    f.clock->advance(24h - 62s);  // pacing has moved the clock by a few ms at most
    ASSERT_TRUE(f.client->profile());
    EXPECT_EQ(f.refreshes(), 1u) << "the token looked expired";
    f.clock->advance(2s);
    ASSERT_TRUE(f.client->profile());
    EXPECT_EQ(f.refreshes(), 2u) << "the token outlived a day";
  }
}

TEST(GmailClient, ANewRefreshTokenFromGoogleIsStoredAndAnAbsentOneKeepsTheOld) {
  Fixture f;
  const auto key = oauth::refresh_key("me@example.com");
  ASSERT_TRUE(f.client->profile());
  EXPECT_EQ(f.secrets->get(key).value(), "rt-0");
  f.google.rotate_refresh_tokens(true);
  f.google.expire_access_tokens();
  ASSERT_TRUE(f.client->profile());
  const auto stored = f.secrets->get(key).value();
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, "rt-0");
  EXPECT_EQ(f.google.granted(), std::vector<std::string>{*stored});
  // The rotated token is the one used next.
  f.google.expire_access_tokens();
  EXPECT_TRUE(f.client->profile());
}

TEST(GmailClient, TokenFailuresEndTheCallWithoutRetry) {
  {
    Fixture f;
    auto cfg = f.config();
    cfg.oauth.reset();
    GmailClient c(cfg, f.secrets, "me@example.com", f.clock);
    EXPECT_EQ(c.profile().error(), Error::auth(std::string(kNoClientId)));
  }
  {
    Fixture f;
    GmailClient c(f.config(), f.secrets, "other@example.com", f.clock);
    EXPECT_EQ(c.profile().error(), Error::auth("not signed in to Google"));
  }
  {
    Fixture f;
    ASSERT_TRUE(f.secrets->set(oauth::refresh_key("me@example.com"), "revoked"));
    EXPECT_EQ(f.client->profile().error(), Error::auth("Google rejected the sign-in (invalid_grant); sign in again"));
    EXPECT_EQ(f.refreshes(), 1u);
    EXPECT_TRUE(f.google.requests().empty());
  }
  {
    // Nothing left the machine for the request itself: a send failing so is one never made.
    Fixture f;
    f.google.token_answer(503, "unavailable");
    const auto e = f.client->send_raw("x", std::nullopt).error();
    EXPECT_EQ(e, Error::provider("token endpoint 503"));
    EXPECT_TRUE(e.is_unsent());
    EXPECT_TRUE(f.google.requests().empty());
  }
}

TEST(GmailClient, AFirstRejectedTokenIsRefreshedOnceWithoutBackoffASecondFails) {
  Fixture f;
  ASSERT_TRUE(f.client->profile());
  f.google.expire_access_tokens();
  ASSERT_TRUE(f.client->profile());
  EXPECT_EQ(f.refreshes(), 2u);
  EXPECT_TRUE(f.clock->backoffs().empty());
  // The 401 counts no attempt: eight 503s after it make nine requests in all.
  f.google.clear_requests();
  f.google.fault("GET", "profile", {.status = 401});
  f.google.fault("GET", "profile", {.status = 503}, 8);
  EXPECT_EQ(f.client->profile().error(), Error::provider("GET profile: 503 after retries"));
  EXPECT_EQ(f.google.requests().size(), 9u);
  // A second 401 in one call, with a retry between them, is final.
  f.google.fault("GET", "profile", {.status = 401});
  f.google.fault("GET", "profile", {.status = 503});
  f.google.fault("GET", "profile", {.status = 401});
  EXPECT_EQ(f.client->profile().error(), Error::auth("Google rejected the access token"));
}

TEST(GmailClient, FailuresAreClassifiedRetriedAndGivenUp) {
  using Fault = FakeGoogle::Fault;
  const Fault r429{.status = 429, .body = R"({"error":"too many"})"};
  const Fault r429_after{.status = 429, .body = "{}", .retry_after = "1"};
  const Fault user_rate{.status = 403, .body = R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})"};
  const Fault rate{.status = 403, .body = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"};
  const Fault forbidden{.status = 403, .body = "forbidden"};
  const Fault unavailable{.status = 503, .body = "down"};
  const Fault dropped{.drop = true};
  const auto rate_text = Error::provider("Gmail's rate limit: too many requests in a minute, even after waiting");
  struct Case {
    const char* name;
    Fault fault;
    int times;
    bool retry;
    std::optional<Error> want;  // none: success
    std::size_t backoffs;
  } cases[] = {
      {"429 then success", r429, 1, true, std::nullopt, 1},
      {"429 with Retry-After x8", r429_after, 8, true, rate_text, 7},
      {"429 x8", r429, 8, true, rate_text, 7},
      {"403 userRateLimitExceeded x8", user_rate, 8, true, rate_text, 7},
      {"403 rateLimitExceeded then success", rate, 1, true, std::nullopt, 1},
      {"429 of a send is retried too", r429, 2, false, std::nullopt, 2},
      {"403 other", forbidden, 1, true, Error::provider("GET profile: 403 forbidden"), 0},
      {"403 other, send", forbidden, 1, false, Error::invalid_input("GET profile: 403 forbidden"), 0},
      {"400", {.status = 400, .body = "bad"}, 1, true, Error::provider("GET profile: 400 bad"), 0},
      {"302", {.status = 302, .body = ""}, 1, false, Error::provider("GET profile: 302 "), 0},
      {"404", {.status = 404, .body = "{}"}, 1, true, Error::not_found("profile"), 0},
      {"404, send", {.status = 404, .body = "{}"}, 1, false, Error::not_found("profile"), 0},
      {"503 x7 then success", unavailable, 7, true, std::nullopt, 7},
      {"503 x8", unavailable, 8, true, Error::provider("GET profile: 503 after retries"), 7},
      {"503, send", unavailable, 1, false, Error::provider("GET profile: 503 down"), 0},
      {"dropped then success", dropped, 1, true, std::nullopt, 1},
      {"dropped x8", dropped, 8, true, Error::offline(), 7},
      {"200 not JSON", {.status = 200, .body = "{\"a\":1} x"}, 1, true, Error::json(""), 0},
      {"200 repeated key", {.status = 200, .body = R"({"a":1,"a":2})"}, 1, true, Error::json(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.google.fault("GET", "profile", c.fault, c.times);
    auto r = f.client->call_with("GET", "profile", std::nullopt, 1, c.retry);
    ASSERT_EQ(r.has_value(), !c.want) << (r ? r->dump() : r.error().display());
    if (c.want && c.want->kind() == Error::Kind::Json) {
      EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    } else if (c.want) {
      EXPECT_EQ(r.error(), *c.want);
    }
    const auto backoffs = f.clock->backoffs();
    ASSERT_EQ(backoffs.size(), c.backoffs);
    for (std::size_t k = 0; k < backoffs.size(); ++k) {
      const Nanos full = std::min<Nanos>(std::chrono::seconds(1ll << k), 60s);
      EXPECT_GE(backoffs[k], full / 2);
      EXPECT_LT(backoffs[k], full);
    }
  }
}

// The core's shutdown stops its clients: a request waiting out an hour's backoff on the real clock ends at
// once, is not in doubt, and neither it nor a later request goes out again.
TEST(GmailClient, AStoppedClientEndsItsBackoffAndSendsNothingMore) {
  Fixture f;
  auto config = f.config();
  config.retry_base = std::chrono::hours(1);
  GmailClient client(config, f.secrets, "Me@Example.com");
  f.google.fault("GET", "profile", {.status = 503}, 8);
  std::optional<Result<nlohmann::json>> got;
  std::thread call([&] { got = client.call_with("GET", "profile", std::nullopt, 1, true); });
  ASSERT_TRUE(support::eventually([&] { return f.google.requests().size() == 1; }));
  client.stop();
  call.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind(), Error::Kind::Offline);
  EXPECT_TRUE(got->error().is_unsent());
  auto later = client.call_with("POST", "messages/send", nlohmann::json{{"raw", "eA"}}, 100, false);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is_unsent());
  EXPECT_EQ(f.google.requests().size(), 1u);
}

TEST(GmailClient, DroppedConnectionOfASendIsProviderWithoutRetry) {
  Fixture f;
  f.google.fault("POST", "messages/send", {.drop = true});
  auto r = f.client->call_with("POST", "messages/send", nlohmann::json{{"raw", "eA"}}, 100, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Provider);
  EXPECT_TRUE(r.error().detail().starts_with("POST messages/send: no answer: ")) << r.error().detail();
  EXPECT_EQ(f.google.requests().size(), 1u);
}

TEST(GmailClient, AnEmptySuccessIsNull) {
  Fixture f;
  f.google.answer("DELETE", "drafts/x", 204, "");
  auto r = f.client->call_with("DELETE", "drafts/x", std::nullopt, 10, true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_null());
}

TEST(GmailClient, ARefusedConnectionIsRetriedEvenForASendThenOffline) {
  int port;
  {
    FakeGoogle gone;
    port = std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1));
  }
  Fixture f("http://127.0.0.1:" + std::to_string(port) + "/gmail/v1/users/me");
  for (bool retry : {true, false}) {
    const auto before = f.clock->backoffs().size();
    const auto e = f.client->call_with("POST", "messages/send", std::nullopt, 1, retry).error();
    EXPECT_EQ(e, Error::offline());
    if (!retry) EXPECT_TRUE(e.is_unsent());
    EXPECT_EQ(f.clock->backoffs().size() - before, 7u);
  }
}

TEST(GmailClient, ErrorTextsCarryThePathButNeitherTheUrlNorATokenOrCode) {
  Fixture f;
  f.google.fault("GET", "messages?", {.status = 500, .body = "oops"}, 8);
  auto r = f.client->call_with("GET", "messages?maxResults=5&q=x", std::nullopt, 5, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "GET messages?maxResults=5&q=x: 500 after retries");
  EXPECT_EQ(r.error().display().find("127.0.0.1"), std::string::npos);
  for (const auto& req : f.google.requests()) EXPECT_EQ(r.error().display().find(req.bearer), std::string::npos);
}

}  // namespace
}  // namespace vorlane::gmail
