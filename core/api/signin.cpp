#include "api/signin.h"

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "actions/outbox_drain.h"
#include "base/clock.h"
#include "context/ctx.h"
#include "gmail/client.h"
#include "gmail/signin.h"
#include "sync/sync.h"

namespace vorlane::gmail::oauth {
namespace {

// Puts back what the key held before the sign-in stored its token (nothing: deletes it).
Status restore(SecretStore& secrets, const std::string& key, const std::optional<std::string>& before) {
  return before ? secrets.set(key, *before) : secrets.remove(key);
}

Result<std::int64_t> finish(Ctx& ctx, PendingSignIn& pending, const std::string& api_base,
                            const std::shared_ptr<SecretStore>& secrets, std::chrono::milliseconds wait) {
  auto granted = VL_TRY(complete_sign_in(pending, api_base, wait));
  const auto key = refresh_key(granted.email);
  const auto before = VL_TRY(secrets->get(key));
  VL_CHECK(secrets->set(key, granted.refresh_token));
  const auto env = GmailConfig::from_env();
  GmailConfig config{api_base, pending.config, env.retry_base, env.units_per_sec, env.max_attempts};
  auto client = std::make_shared<GmailClient>(std::move(config), secrets, granted.email);
  auto id = ctx.add_account("gmail", granted.email, std::nullopt, std::move(client));
  if (!id) {
    // No secret outlives its account; a failure to take it back is the keyring's, reported with the first.
    if (auto undone = restore(*secrets, key, before); !undone)
      return fail(Error::auth(id.error().display() + "; " + undone.error().display()));
    return fail(std::move(id).error());
  }
  granted.browser.answer_signed_in();
  return *id;
}

// The one sign-in waiting for its browser, process-wide: the shell's one window starts them all.
struct Pending {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::optional<ListenerStop> listener;
};
Pending& pending_sign_in() {
  static auto* p = new Pending;  // never destroyed: sign-in threads may outlive static destruction
  return *p;
}

}  // namespace

Result<std::string> begin_sign_in_with(std::shared_ptr<Ctx> ctx, const OAuthConfig& config, std::string api_base,
                                       std::shared_ptr<SecretStore> secrets, std::chrono::milliseconds wait) {
  auto pending = VL_TRY(prepare_sign_in(config));
  std::string url = pending.url;
  auto stop = pending.listener.stopper();
  std::uint64_t generation = 0;
  {
    // A new sign-in replaces the one still waiting: its port is refused from here on and its thread ends.
    Pending& current = pending_sign_in();
    std::lock_guard lock(current.mu);
    if (current.listener) current.listener->stop();
    current.listener = stop;
    generation = ++current.generation;
  }
  std::thread([ctx = std::move(ctx), pending = std::move(pending), api_base = std::move(api_base),
               secrets = std::move(secrets), wait, stop, generation]() mutable {
    pthread_setname_np(pthread_self(), "sign-in");  // to be told apart in a list of the process's threads
    auto id = finish(*ctx, pending, api_base, secrets, wait);
    {
      Pending& current = pending_sign_in();
      std::lock_guard lock(current.mu);
      if (current.generation == generation) current.listener.reset();
    }
    if (!id) {
      // A replaced sign-in ends quietly: the user is busy with the new one.
      if (!stop.stopped()) ctx->emit(CoreEvent::error("Sign-in failed: " + id.error().display()));
      return;
    }
    // Changes that waited for this sign-in go now, not after what is left of their backoff.
    if (auto due = actions::outbox::signed_in(*ctx, *id, now_ms()); !due)
      ctx->emit(CoreEvent::error("outbox: " + due.error().display()));
    ctx->emit(CoreEvent::sync_progress(*id, "signed_in", 0));
    sync::wake(*ctx);
  }).detach();
  return url;
}

}  // namespace vorlane::gmail::oauth
