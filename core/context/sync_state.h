#pragma once
// The sync engine's shared bookkeeping, one per core context (Ctx::sync); created empty and never replaced.
// Every lock here belongs to one core: two profiles open in one process never wait for each other.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"

namespace vorlane {

class Ctx;

// Which passes a run lock serialises: (account id, 0) for a provider registered under an account,
// (none, provider identity) for an account-less one.
struct RunLockKey {
  std::optional<std::int64_t> account_id;
  std::uintptr_t provider = 0;
  bool operator==(const RunLockKey&) const = default;
};

struct RunLockKeyHash {
  std::size_t operator()(const RunLockKey& k) const {
    std::size_t h = k.account_id ? std::hash<std::int64_t>{}(*k.account_id) : 0x9e3779b97f4a7c15ull;
    return h ^ (std::hash<std::uintptr_t>{}(k.provider) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

// A provider is identified by the address of its shared instance; identities are never dereferenced.
using ProviderId = std::uintptr_t;

struct SyncState {
  // One mutex per account (or account-less provider), held for each of its passes; entries are created on
  // first use, never removed.
  Mutex run_locks_mu;
  std::unordered_map<RunLockKey, std::shared_ptr<std::mutex>, RunLockKeyHash> run_locks VL_GUARDED_BY(run_locks_mu);

  // Providers whose last pass failed as offline.
  Mutex offline_mu;
  std::unordered_set<ProviderId> offline VL_GUARDED_BY(offline_mu);

  // Display text of the error of each provider's last failed pass.
  Mutex last_error_mu;
  std::unordered_map<ProviderId, std::string> last_error VL_GUARDED_BY(last_error_mu);

  // The progress each account last reported (phase, done, total): a pass that changed nothing tells nobody.
  // Forgotten when a pass fails, so that the pass which mends it is told.
  Mutex progress_mu;
  std::unordered_map<std::int64_t, std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>>
      last_progress VL_GUARDED_BY(progress_mu);

  // Accounts whose queued changes wait for a new sign-in: the error that says so and how many times in a
  // row their rows met it. Kept by the outbox worker, shown by the sync status.
  Mutex outbox_auth_mu;
  std::unordered_map<std::int64_t, std::pair<std::string, std::uint32_t>> outbox_auth VL_GUARDED_BY(outbox_auth_mu);

  // Outcomes of outbox rows that the store could not record (a full disk, an I/O error), oldest first: each
  // records its row, claimed meanwhile, at the time it is given. Kept and retried by the outbox worker.
  Mutex outbox_unrecorded_mu;
  std::vector<std::function<Status(Ctx&, std::int64_t now)>> outbox_unrecorded VL_GUARDED_BY(outbox_unrecorded_mu);

  // Held for the whole of an eviction of old bodies, and of the one-time packing of stored HTML: the
  // passes of several accounts and Core::free_space may ask at once, and one run of each suffices.
  std::mutex evict_mu;
  std::mutex pack_mu;

  // Rung to have every account's sync pass now (wake()); the sync threads sleep on it between passes.
  Alarm woken;
  void wake() { woken.ring(); }
  std::uint64_t wake_generation() const { return woken.rings(); }

  // True while sync::run_sync_loop runs.
  std::atomic<bool> running{false};
};

}  // namespace vorlane
