/*
 * Keeps accounts in sync: a coordinator loop runs one thread per registered provider, and each
 * thread repeats passes as its Schedule decides, sleeping on the context's wake alarm in between.
 * Loop threads and on-demand passes both go through sync_one, where a run lock keeps passes of one
 * account from overlapping and the outcome is recorded. Offline marks, last errors and last
 * progress live in ctx.sync, each behind its own mutex held in short scopes; sync_status joins
 * part of that state with the store's rows.
 */
#include "sync/sync.h"

#include <thread>
#include <vector>

#include "actions/outbox.h"
#include "context/ctx.h"
#include "store/accounts.h"
#include "sync/engine.h"

namespace vorlane::sync {
namespace {

ProviderId identity(const std::shared_ptr<Provider>& p) { return reinterpret_cast<ProviderId>(p.get()); }

// Linux takes at most 15 characters here, which "vl-sync-account" fills exactly; a longer name
// would be refused without notice, as the result is ignored.
void set_thread_name(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

// The provider is no longer registered, or its account row is gone.
bool removed_meanwhile(Ctx& ctx, const std::shared_ptr<Provider>& provider) {
  const Slot slot = slot_of(ctx, provider);
  if (!slot.registered) return true;
  if (!slot.account_id) return false;
  auto db = ctx.read_bg();
  auto account = store::get_account(*db, *slot.account_id);
  // Only a successful lookup that finds no row counts as removal; a failed read gives false, so
  // the sync error is still recorded.
  return account && !*account;
}

}  // namespace

void progress(Ctx& ctx, std::int64_t account_id, std::string_view phase, std::uint64_t done,
              std::optional<std::uint64_t> total) {
  {
    MutexLock lk(ctx.sync.progress_mu);
    auto next = std::tuple{std::string(phase), done, total};
    auto [it, fresh] = ctx.sync.last_progress.try_emplace(account_id, next);
    if (!fresh && it->second == next) return;
    it->second = std::move(next);
  }
  ctx.emit(CoreEvent::sync_progress(account_id, std::string(phase), done, total));
}

void wake(Ctx& ctx) { ctx.sync.wake(); }

Slot slot_of(Ctx& ctx, const std::shared_ptr<Provider>& provider) {
  for (const auto& e : ctx.providers()) {
    if (e.provider == provider) return {true, e.account_id};
  }
  return {};
}

RunLockKey run_lock_key(const Slot& slot, const std::shared_ptr<Provider>& provider) {
  // Two providers registered under one account share a key, so a replacement cannot run a pass
  // beside the old one's.
  return slot.account_id ? RunLockKey{slot.account_id, 0} : RunLockKey{std::nullopt, identity(provider)};
}

// run_locks_mu covers only the map lookup. The caller locks the returned mutex itself, so a long
// pass does not hold up lookups of other keys.
std::shared_ptr<std::mutex> run_lock(Ctx& ctx, const RunLockKey& key) {
  MutexLock lk(ctx.sync.run_locks_mu);
  auto& m = ctx.sync.run_locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<bool> sync_one(Ctx& ctx, const std::shared_ptr<Provider>& provider, std::optional<std::uint32_t> budget) {
  Slot slot = slot_of(ctx, provider);
  if (!slot.registered) return false;
  auto mu = run_lock(ctx, run_lock_key(slot, provider));
  std::lock_guard hold(*mu);
  // Waiting for the lock may have taken a whole pass, so registration is checked again.
  if (!slot_of(ctx, provider).registered) return false;

  Result<bool> outcome = engine::sync_account(ctx, provider, budget);
  if (!outcome) {
    MutexLock lk(ctx.sync.progress_mu);
    // Drops the last report of every account, so the next one is published even if it repeats what
    // was shown before the failure.
    ctx.sync.last_progress.clear();
  }
  // Cut short by a shutdown: not a failure of the account, and the work left is the next run's.
  if (!outcome && engine::stopping(ctx)) return true;
  const ProviderId id = identity(provider);
  // Has to precede the recording below, which would otherwise leave an error and perhaps an
  // offline mark for a provider that is gone.
  if (!outcome && removed_meanwhile(ctx, provider)) {
    // The pass failed because its account went (or its sign-in was replaced): it just stops.
    {
      MutexLock lk(ctx.sync.offline_mu);
      ctx.sync.offline.erase(id);
    }
    MutexLock lk(ctx.sync.last_error_mu);
    ctx.sync.last_error.erase(id);
    return false;
  }
  {
    MutexLock lk(ctx.sync.offline_mu);
    if (!outcome && outcome.error().kind() == Error::Kind::Offline) {
      ctx.sync.offline.insert(id);
    } else {
      ctx.sync.offline.erase(id);
    }
  }
  bool is_new = false;
  std::string text;
  if (!outcome) text = outcome.error().display();
  {
    MutexLock lk(ctx.sync.last_error_mu);
    if (outcome) {
      ctx.sync.last_error.erase(id);
    } else {
      auto it = ctx.sync.last_error.find(id);
      // Only a change of text is announced: the same failure three times in a row emits one event.
      // A success erases the entry, so that text is then new again.
      is_new = it == ctx.sync.last_error.end() || it->second != text;
      ctx.sync.last_error[id] = text;
    }
  }
  slot = slot_of(ctx, provider);
  if (!outcome && is_new) {
    std::string who;
    if (slot.registered && slot.account_id) {
      auto db = ctx.read_bg();
      auto account = store::get_account(*db, *slot.account_id);
      if (account && *account) who = " for " + (*account)->email;
    }
    ctx.emit(CoreEvent::error("Sync failed" + who + ": " + text));
  }
  if (slot.registered && slot.account_id) {
    auto db = ctx.write();
    VL_CHECK(outcome ? store::set_synced(*db, *slot.account_id, now_ms())
                     : store::set_sync_error(*db, *slot.account_id, text));
  }
  return outcome;
}

Result<bool> sync_pass(Ctx& ctx, std::optional<std::uint32_t> budget) {
  std::optional<Error> first;
  bool more = false;
  // A failure does not end the round: later accounts still run, and the first error is the one
  // returned.
  for (const auto& e : ctx.providers()) {
    auto r = sync_one(ctx, e.provider, budget);
    if (r) {
      more = more || *r;
    } else if (!first) {
      first = std::move(r).error();
    }
  }
  // A failed account is answered even when another one has more to do: the caller must not take the pass
  // for a success.
  if (first) return fail(std::move(*first));
  return more;
}

// Answers before the syncing is done. With the loop running a wake is enough, since its threads do
// the passes; otherwise a detached thread makes one round without a budget, keeping the context
// alive through its captured shared_ptr.
Status sync_now(const std::shared_ptr<Ctx>& ctx) {
  if (ctx->sync.running.load(std::memory_order_acquire)) {
    wake(*ctx);
    return {};
  }
  try {
    std::thread([ctx] { (void)sync_pass(*ctx, std::nullopt); }).detach();
  } catch (const std::system_error&) {
    return fail(Error::io("failed to spawn thread"));
  }
  return {};
}

Result<std::int64_t> outbox_pending(Ctx& ctx) {
  auto db = ctx.read_bg();
  return actions::outbox::count_unfinished(*db);
}

Result<SyncStatus> sync_status(Ctx& ctx) {
  SyncStatus st;
  const std::int64_t cutoff = engine::body_cutoff(ctx);
  {
    auto db = ctx.read();
    st.accounts = VL_TRY(store::account_statuses(*db, cutoff));
  }
  // Providers and the embedder are asked with no lock of the context held.
  const auto providers = ctx.providers();
  for (auto& a : st.accounts) {
    for (const auto& e : providers) {
      if (e.account_id == a.account_id) {
        a.quota = e.provider->quota();
        break;
      }
    }
  }
  {
    MutexLock lk(ctx.sync.offline_mu);
    for (const auto& e : providers) {
      // One offline provider turns the whole report offline; marks are looked up for registered
      // providers only.
      if (ctx.sync.offline.contains(identity(e.provider))) st.online = false;
    }
  }
  {
    // Changes held back because the account is signed out: the page learns why they do not leave.
    MutexLock lk(ctx.sync.outbox_auth_mu);
    for (auto& a : st.accounts) {
      auto it = ctx.sync.outbox_auth.find(a.account_id);
      if (it != ctx.sync.outbox_auth.end() && !a.error) a.error = it->second.first;
    }
  }
  st.outbox_pending = VL_TRY(outbox_pending(ctx));
  {
    auto db = ctx.read_bg();
    st.uncertain_sends = VL_TRY(actions::outbox::count_uncertain_sends(*db));
  }
  if (const auto embedder = ctx.embedder()) st.embed_model = embedder->model_id();
  return st;
}

std::int64_t interval_secs(std::uint32_t failures) {
  // Three failures shift by 2 and give 120; five give 480, cut to 300. The cap of 8 keeps the
  // shift within the type's width however many failures pile up.
  const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 8);
  return std::min<std::int64_t>(30ll << shift, 300);
}

Schedule::Clock::time_point Schedule::timed_at() const {
  return last_end ? *last_end + std::chrono::seconds(interval_secs(failures)) : Clock::time_point::min();
}

bool Schedule::due(Clock::time_point now, bool woken, std::int64_t pending) const {
  if (!last_end || more || woken) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_end).count();
  if (elapsed >= interval_secs(failures)) return true;
  // The outbox emptied since the last cycle: counts of 3 then 0 make a pass due, 3 then 1 do not.
  return previous_pending > 0 && pending == 0;
}

void Schedule::passed(Clock::time_point now, const Result<bool>& outcome) {
  last_end = now;
  if (outcome) {
    failures = 0;
    more = *outcome;
  } else {
    ++failures;
    // Cleared so that the loop waits out the interval after a failure instead of retrying at once.
    more = false;
  }
}

void run_account_loop(std::shared_ptr<Ctx> ctx, std::shared_ptr<Provider> provider, StopFlag& stop) {
  // Read before the first pass, so a wake that arrives during it shows as a newer generation at
  // the next sleep.
  std::uint64_t seen = ctx->sync.wake_generation();
  if (stop.load(std::memory_order_acquire)) return;
  Schedule s;
  for (;;) {
    if (!slot_of(*ctx, provider).registered) return;
    bool woken = false;
    if (s.waits()) {
      const auto gen = ctx->sync.woken.sleep_until(seen, s.timed_at(), stop);
      woken = gen != seen;
      seen = gen;
    }
    if (stop.load(std::memory_order_acquire)) return;
    const std::int64_t pending = outbox_pending(*ctx).value_or(0);
    if (s.due(Schedule::Clock::now(), woken, pending)) {
      // The budget spreads a backlog over several passes: an answer of true makes waits() false,
      // so the next cycle skips the sleep but still checks registration and stop.
      auto outcome = sync_one(*ctx, provider, 4);
      s.passed(Schedule::Clock::now(), outcome);
    } else {
      s.skipped();
    }
    if (stop.load(std::memory_order_acquire)) return;
    s.previous_pending = pending;
  }
}

void run_sync_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop) {
  ctx->sync.running.store(true, std::memory_order_release);
  struct Worker {
    std::shared_ptr<Provider> provider;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::uint64_t seen = 0;
  while (!stop.load(std::memory_order_acquire)) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        // Setting done is the last step of the thread's function, so there is no pass to wait for.
        // Destroying a joinable std::thread would terminate the process, hence the detach.
        it->thread.detach();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& e : ctx->providers()) {
      bool has = false;
      // Compared by object: a replacement provider gets its own thread, and the old thread ends at
      // its next registration check.
      for (const auto& w : workers) has = has || w.provider == e.provider;
      if (has) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread t([ctx, p = e.provider, &stop, done] {
          run_account_loop(ctx, p, stop);
          done->store(true);
        });
        set_thread_name(t, "vl-sync-account");
        workers.push_back({e.provider, std::move(t), done});
      } catch (const std::system_error& err) {
        // No worker was added, so the next wake tries this provider again.
        ctx->emit(CoreEvent::error(std::string("Sync did not start: ") + err.what()));
      }
    }
    // Providers are registered and removed with a wake (Ctx::set_provider, Core).
    seen = ctx->sync.woken.sleep_until(seen, Alarm::kNever, stop);
  }
  // Joined first because the threads use stop by reference, and so that sync_now starts no
  // separate round while a pass may still be running.
  for (auto& w : workers) w.thread.join();
  ctx->sync.running.store(false, std::memory_order_release);
}

}  // namespace vorlane::sync
