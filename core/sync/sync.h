#pragma once
// When each account syncs: the vl-sync coordinator, one vl-sync-account thread per provider, wakes,
// backoff, on-demand passes and the status report.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/wake.h"
#include "context/sync_state.h"
#include "provider/provider.h"
#include "types/records.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::sync {

// Where a provider stands in the context's provider list.
struct Slot {
  bool registered = false;
  std::optional<std::int64_t> account_id;
};

// Publishes an account's progress, unless it is the same as the account's last (every timed pass ends with
// one: an idle pass that changed nothing wakes no subscriber).
void progress(Ctx& ctx, std::int64_t account_id, std::string_view phase, std::uint64_t done,
              std::optional<std::uint64_t> total);
void wake(Ctx& ctx);
Slot slot_of(Ctx& ctx, const std::shared_ptr<Provider>& provider);
// The key of the provider's passes: (account id, 0) when registered under an account, else (none, the
// provider's identity).
RunLockKey run_lock_key(const Slot& slot, const std::shared_ptr<Provider>& provider);
std::shared_ptr<std::mutex> run_lock(Ctx& ctx, const RunLockKey& key);
// One pass of the provider's account under its run lock; answers whether work is left. A pass cut short by
// the stop flag answers that work is left and records nothing (no error, no sync time).
Result<bool> sync_one(Ctx& ctx, const std::shared_ptr<Provider>& provider, std::optional<std::uint32_t> budget);
Result<bool> sync_pass(Ctx& ctx, std::optional<std::uint32_t> budget);
Status sync_now(const std::shared_ptr<Ctx>& ctx);
Result<SyncStatus> sync_status(Ctx& ctx);
Result<std::int64_t> outbox_pending(Ctx& ctx);

// Starts an account thread for every registered provider (a new one when woken), until `stop` is set.
void run_sync_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop);
// Passes of one provider's account, each when the schedule says it is due or when sync is woken; between
// them it sleeps until woken, the next timed pass is due, or `stop` is set. Ends once the provider is no
// longer registered (found at its next wake-up).
void run_account_loop(std::shared_ptr<Ctx> ctx, std::shared_ptr<Provider> provider, StopFlag& stop);

// Seconds between timed passes after n consecutive failures: 30, 30, 60, 120, 240, then 300.
std::int64_t interval_secs(std::uint32_t failures);

// The per-account loop's decisions, kept apart from threads and clocks so they can be tested.
struct Schedule {
  using Clock = std::chrono::steady_clock;
  std::uint32_t failures = 0;
  std::optional<Clock::time_point> last_end;
  bool more = false;
  std::int64_t previous_pending = 0;

  // Whether the next cycle should wait for a wake before deciding.
  bool waits() const { return last_end && !more; }
  // When the next timed pass is due (a pass on a wake may come sooner).
  Clock::time_point timed_at() const;
  bool due(Clock::time_point now, bool woken, std::int64_t pending) const;
  void passed(Clock::time_point now, const Result<bool>& outcome);
  void skipped() { more = false; }
};

}  // namespace vorlane::sync
