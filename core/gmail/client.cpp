/*
 * Sends an account's Gmail requests and decides which failures to repeat. An attempt in call_with
 * books a slot with the pacer, waits for it, logs its units, gets an access token and sends; the
 * answer then ends the call or leads to another attempt. Slots, usage and token each have their
 * own mutex. The first two are released before any wait or network call, while the token's is held
 * through a refresh. A stop signal cuts the waits short.
 */
#include "gmail/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "gmail/codec.h"
#include "gmail/secrets.h"

namespace vorlane::gmail {
namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant t) override { std::this_thread::sleep_until(t); }
  // Waits on the signal's condition variable instead of sleeping, so StopSignal::set wakes it
  // early.
  void sleep_until(Instant t, StopSignal& stop) override { stop.wait_until(t); }
};

std::uint16_t random_u16() {
  std::uint16_t r = 0;
  // Without random bytes the result is 0, which gives backoff_delay its shortest wait, half the
  // full one.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
  return r;
}

bool rate_limited(std::uint16_t status, const std::string& body) {
  // A 403 can also be a refusal of permission, so the body must name a rate limit. The search is
  // case-sensitive, so the first name does not match inside the second.
  return status == 429 || (status == 403 && (body.find("rateLimitExceeded") != std::string::npos ||
                                             body.find("userRateLimitExceeded") != std::string::npos));
}

std::string detail(std::string_view method, std::string_view path, std::uint16_t status, std::string_view body) {
  return std::string(method) + " " + std::string(path) + ": " + std::to_string(status) + " " + std::string(body);
}

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

void StopSignal::set() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}

void StopSignal::wait_until(Instant t) {
  std::unique_lock lk(mu_);
  // The predicate ignores spurious wake-ups and returns at once when the flag was set before the
  // wait.
  cv_.wait_until(lk, t, [&] { return set_; });
}

GmailConfig GmailConfig::from_env() {
  GmailConfig c;
  c.base_url = google_endpoints().api_base;
  if (auto o = OAuthConfig::from_env()) c.oauth = std::move(*o);
  return c;
}

Instant Pacer::reserve(Instant now, std::uint32_t units) {
  // At 95 units a second, two 60-unit requests at time 0 get slots 0 and about 0.63 s. Idle time
  // is not saved up for a burst, since a free slot in the past becomes now. Pacer has no lock;
  // call_with holds slot_mu_ around it.
  const Instant slot = std::max(now, next_);
  next_ = slot + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(units / rate_));
  return slot;
}

// Moves the next slot later, not earlier, so a short backoff cannot undo a longer one or slots
// already booked.
void Pacer::hold_until(Instant t) { next_ = std::max(next_, t); }

Nanos backoff_delay(Nanos base, std::uint32_t n, std::uint16_t r) {
  const Nanos cap = std::chrono::seconds(60);
  Nanos d = base;
  // Stopping at the cap keeps a large n from overflowing the count. With a base of 1 s, n = 3
  // gives 8 s, then 4 s to just under 8 s after the random factor; n = 6 reaches 64 s and is cut
  // to 60 s.
  for (std::uint32_t i = 0; i < n && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  return std::chrono::duration_cast<Nanos>(d * (0.5 + r / 131072.0));
}

GmailClient::GmailClient(GmailConfig config, std::shared_ptr<SecretStore> secrets, std::string_view address,
                         std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      refresh_key_(oauth::refresh_key(address)),
      secrets_(std::move(secrets)),
      agent_(http::http_agent()),
      clock_(std::move(clock)),
      pacer_(clock_->now(), config_.units_per_sec) {}

void GmailClient::forget_token() {
  std::lock_guard lk(token_mu_);
  token_.reset();
}

Result<std::string> GmailClient::access_token() {
  // Held through the refresh: concurrent requests wait for one refresh instead of each making their own.
  std::lock_guard lk(token_mu_);
  // The minute's margin keeps a token from expiring on the way: one with a 3600 s life is replaced
  // from second 3540.
  if (token_ && clock_->now() + std::chrono::seconds(60) < token_->second) return token_->first;
  if (!config_.oauth) return fail(Error::auth(std::string(kNoClientId)));
  auto stored = VL_TRY(secrets_->get(refresh_key_));
  if (!stored) return fail(Error::auth("not signed in to Google"));
  auto t = VL_TRY(oauth::token_request(*agent_, *config_.oauth,
                                       {{"grant_type", "refresh_token"}, {"refresh_token", *stored}}));
  // A replacement refresh token is stored before the access token is cached; if storing fails, the
  // call fails and nothing is cached.
  if (t.refresh_token) VL_CHECK(secrets_->set(refresh_key_, *t.refresh_token));
  // Google's access tokens live an hour. A lifetime beyond a day is not believed, and the cap keeps
  // now + lifetime far inside what the clock's nanosecond count holds (about 292 years; an unchecked huge
  // lifetime overflows it into a token that looks expired, or one that never expires).
  constexpr std::uint64_t kMaxLifeSecs = 24 * 60 * 60;
  const std::chrono::seconds life(static_cast<std::int64_t>(std::min(t.expires_in, kMaxLifeSecs)));
  token_.emplace(t.access_token, clock_->now() + life);
  return t.access_token;
}

Result<nlohmann::json> GmailClient::call_with(std::string_view method, const std::string& path,
                                              const std::optional<nlohmann::json>& body, std::uint32_t units,
                                              bool retry) {
  const std::string url = config_.base_url + "/" + path;
  std::optional<http::Body> payload;
  if (body) payload = http::Body{"application/json", body->dump()};
  std::uint32_t n = 0;
  // One 401 is forgiven, as the cached token may have been withdrawn early. The repeat takes a new
  // slot but no backoff, and does not count in n.
  bool met_401 = false;
  // Nothing of a stopped client's request has left: whatever it was, it is not in doubt.
  const auto stopped = [] { return Error::offline().unsent(); };
  while (true) {
    if (stop_.is_set()) return fail(stopped());
    Instant slot;
    bool wait;
    {
      // Only the booking is locked, so other threads can book later slots while this one waits.
      std::lock_guard lk(slot_mu_);
      const Instant now = clock_->now();
      slot = pacer_.reserve(now, units);
      wait = slot > now;
    }
    if (wait) clock_->sleep_until(slot, stop_);
    // The wait may have ended because of the stop rather than the slot.
    if (stop_.is_set()) return fail(stopped());
    {
      std::lock_guard lk(usage_mu_);
      const Instant now = clock_->now();
      while (!usage_.empty() && now - usage_.front().first > std::chrono::seconds(60)) usage_.pop_front();
      usage_.emplace_back(now, units);
    }
    // Nothing has left before the request itself: a failure to get a token is never a request in doubt.
    auto token = access_token();
    if (!token) return fail(std::move(token).error().unsent());
    if (auto observe = send_observer_.load(std::memory_order_relaxed)) observe(slot, clock_->now());
    // A kept-alive connection may be closed by the server just as the request goes out, leaving
    // its fate unknown. A request that must not be repeated therefore asks for a fresh one.
    const auto r = http::send(*agent_, method, url, *token, payload, retry ? http::Connection::Reused : http::Connection::Fresh);

    enum class Why { Transport, RateLimit, Status } why;
    std::uint16_t status = 0;
    if (r) {
      status = r->status;
      if (status >= 200 && status <= 299) {
        if (text::is_blank(r->body)) return nlohmann::json();
        return parse_strict(r->body);
      }
      if (status == 401) {
        if (met_401) return fail(Error::auth("Google rejected the access token"));
        met_401 = true;
        forget_token();
        continue;
      }
      if (status == 404) return fail(Error::not_found(path));
      // Tested before the general 4xx case, and repeated even without the retry flag, because a
      // request refused for its rate was not carried out.
      if (rate_limited(status, r->body)) {
        why = Why::RateLimit;
      } else if (status >= 500 && status <= 599) {
        // The server may have acted before failing, so without the flag this is not repeated.
        if (!retry) return fail(Error::provider(detail(method, path, status, r->body)));
        why = Why::Status;
      } else {
        if (!retry && status >= 400 && status <= 499)
          return fail(Error::invalid_input(detail(method, path, status, r->body)));
        return fail(Error::provider(detail(method, path, status, r->body)));
      }
    } else {
      if (!retry && !r.error().never_sent)
        return fail(Error::provider(std::string(method) + " " + path + ": no answer: " + r.error().message));
      why = Why::Transport;
    }

    // n counts the backoffs so far: with 8 attempts allowed, the eighth failure arrives with n = 7
    // and ends the call after seven waits.
    if (n + 1 >= config_.max_attempts) {
      switch (why) {
        // Without the retry flag only failures that prove the request never left come this far.
        case Why::Transport: return fail(retry ? Error::offline() : Error::offline().unsent());
        case Why::RateLimit:
          return fail(Error::provider("Gmail's rate limit: too many requests in a minute, even after waiting"));
        case Why::Status:
          return fail(Error::provider(std::string(method) + " " + path + ": " + std::to_string(status) +
                                      " after retries"));
      }
    }
    const Nanos delay = backoff_delay(config_.retry_base, n, random_u16());
    Instant until;
    {
      std::lock_guard lk(slot_mu_);
      until = clock_->now() + delay;
      // Holding the shared pacer delays other requests that book from now on too; slots already
      // booked stand. This call books again after its wait.
      pacer_.hold_until(until);
    }
    clock_->sleep_until(until, stop_);
    ++n;
  }
}

std::optional<Quota> GmailClient::quota() {
  std::lock_guard lk(usage_mu_);
  const Instant now = clock_->now();
  std::uint32_t used = 0;
  for (const auto& [at, units] : usage_)
    if (now - at <= std::chrono::seconds(60)) used += units;
  return Quota{used, 6000, 60};
}

std::shared_ptr<Provider> gmail_provider(std::string_view address) {
  return std::make_shared<GmailClient>(GmailConfig::from_env(), secrets::default_store(), address);
}

}  // namespace vorlane::gmail
