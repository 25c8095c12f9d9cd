#pragma once
// The sync engine's shared bookkeeping, one per core context (Ctx::sync); created empty and never replaced.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vorlane {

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
  // One mutex per account (or account-less provider); entries are created on first use, never removed.
  std::mutex run_locks_mu;
  std::unordered_map<RunLockKey, std::shared_ptr<std::mutex>, RunLockKeyHash> run_locks;

  // Providers whose last pass failed as offline.
  std::mutex offline_mu;
  std::unordered_set<ProviderId> offline;

  // Display text of the error of each provider's last failed pass.
  std::mutex last_error_mu;
  std::unordered_map<ProviderId, std::string> last_error;

  // wake() adds 1 under wake_gen_mu, then notifies every waiter on woken.
  std::condition_variable woken;
  std::mutex wake_gen_mu;
  std::uint64_t wake_gen = 0;

  void wake() {
    {
      std::lock_guard lk(wake_gen_mu);
      ++wake_gen;
    }
    woken.notify_all();
  }

  // True while sync::run_sync_loop runs.
  std::atomic<bool> running{false};
};

}  // namespace vorlane
