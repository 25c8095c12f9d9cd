#pragma once
// The shared context of one open profile: its four connections, providers, embedder, secret store,
// vector index, sync bookkeeping, event subscribers and background threads.
//
//   { auto db = ctx.read();  VL_TRY(db->query<...>(...)); }           // the page's reads
//   { auto db = ctx.read_bg(); ... }                                   // background reads
//   { auto db = ctx.write(); auto tx = VL_TRY(db->transaction()); ...; VL_CHECK(tx.commit()); }
//   auto p = VL_TRY(ctx.provider(account_id));                         // a shared Provider
//   ctx.emit(CoreEvent::threads_changed({id}));
//
// Each accessor takes exactly one of the context's locks and releases it before answering (except the
// connection guards, which hold their connection's mutex while alive): never hold a connection guard while
// calling a provider or the embedder, and never hold two guards at once (debug builds stop at a second one).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/locked.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "context/sync_state.h"
#include "context/vector_index.h"
#include "provider/embedder.h"
#include "provider/provider.h"
#include "provider/secret_store.h"
#include "store/checkpoint.h"
#include "store/db.h"
#include "types/event.h"

namespace vorlane {

// A provider and the account it serves; no account id: a profile-wide provider serving every account.
struct ProviderEntry {
  std::optional<std::int64_t> account_id;
  std::shared_ptr<Provider> provider;
};

class Ctx {
 public:
  Ctx(store::Conn read, store::Conn read_bg, store::Conn write, store::Conn search,
      std::shared_ptr<SecretStore> secrets, std::shared_ptr<Embedder> embedder);
  // Opens the four connections on one database file, one after the other: the writer first (it migrates),
  // then the readers.
  static Result<std::shared_ptr<Ctx>> open(const std::string& path, std::shared_ptr<SecretStore> secrets,
                                           std::shared_ptr<Embedder> embedder);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // The connections; each blocks until its connection is free.
  Locked<store::Conn> read() { return {read_mu_, &read_, nullptr, true}; }
  Locked<store::Conn> read_bg() { return {read_bg_mu_, &read_bg_, nullptr, true}; }
  // Searches and search views: a search per keystroke must not hold up the page's list reads on `read`.
  Locked<store::Conn> search() { return {search_mu_, &search_, nullptr, true}; }
  Locked<store::Conn> write() { return {write_mu_, &write_, write_observer_.load(std::memory_order_relaxed), true}; }
  // Measurements only: `fn` is told the length of every later hold of `write` (nullptr: off, the default).
  void observe_write_holds(HoldObserver fn) { write_observer_.store(fn, std::memory_order_relaxed); }

  // Keeps background checkpoints of the log off while alive: take it before an explicit checkpoint on `write`.
  std::unique_lock<std::mutex> hold_checkpoints() {
    return checkpointer_ ? checkpointer_->hold() : std::unique_lock<std::mutex>();
  }
  // While alive, mail is written in bulk (a backfill): the log is checkpointed less often
  // (Checkpointer::Bulk) and the full-text indexes merge wide (store::set_bulk_merging) until the last of
  // overlapping guards goes; the merges that leaves due are done by store::merge_indexes. Take it and let
  // it go holding no connection guard: both take the writer for a moment.
  class BulkWrites {
   public:
    explicit BulkWrites(Ctx& ctx);
    BulkWrites(const BulkWrites&) = delete;
    BulkWrites& operator=(const BulkWrites&) = delete;
    ~BulkWrites();

   private:
    Ctx& ctx_;
    store::Checkpointer::Bulk checkpoints_;
  };
  BulkWrites bulk_writes() { return BulkWrites(*this); }
  // A copy of the provider list, in registration order.
  std::vector<ProviderEntry> providers() const;
  // The first entry of the account; else the first entry when no entry names any account;
  // else Auth "account {id} is not signed in".
  Result<std::shared_ptr<Provider>> provider(std::int64_t account_id) const;
  // Runs fn(std::vector<ProviderEntry>&) under the write lock of the list; fn must not call back into the context.
  template <class F>
  decltype(auto) edit_providers(F&& fn) {
    WriterLock lk(providers_mu_);
    return fn(providers_);
  }

  // Replaces the account's provider (other entries keep their order) and wakes sync.
  void set_provider(std::int64_t account_id, std::shared_ptr<Provider> provider);
  // Records a signed-in account (address trimmed and lower-cased) and registers its provider.
  Result<std::int64_t> add_account(std::string_view kind, std::string_view email,
                                   std::optional<std::string> display_name, std::shared_ptr<Provider> provider);

  std::shared_ptr<Embedder> embedder() const;
  // Holders of the old embedder go on using it until they release it. Tells subscribers that the status
  // changed (it names the embedder's model).
  void set_embedder(std::shared_ptr<Embedder> e);
  std::shared_ptr<SecretStore> secrets() const;

  // Sends a copy of the event to every subscriber; subscribers whose receiver is gone are dropped.
  void emit(CoreEvent event);
  // A new subscriber: receives every event published from now on, in publication order.
  Receiver<CoreEvent> subscribe();
  std::size_t subscriber_count();

  // The join handles of the background threads.
  Locked<std::vector<std::thread>> handles() { return {handles_mu_, &handles_}; }

  // These carry their own locks.
  VectorIndex vectors;
  SyncState sync;
  // Ends every background thread's sleep at once when set.
  StopFlag stop;
  // The background workers' wake-ups, rung by the writes that give them work (see the constructor): rows of
  // the outbox or snoozes; new mail or examples (triage); new mail (embedding). Core::set_setting and
  // set_embedder ring triage and embedding too.
  Alarm outbox_work, triage_work, embed_work;

 private:
  Mutex read_mu_;
  store::Conn read_ VL_GUARDED_BY(read_mu_);
  Mutex read_bg_mu_;
  store::Conn read_bg_ VL_GUARDED_BY(read_bg_mu_);
  Mutex search_mu_;
  store::Conn search_ VL_GUARDED_BY(search_mu_);
  Mutex write_mu_;
  store::Conn write_ VL_GUARDED_BY(write_mu_);
  std::atomic<HoldObserver> write_observer_{nullptr};
  // Checkpoints write_'s log off the writer's path; destroyed before write_.
  std::unique_ptr<store::Checkpointer> checkpointer_;
  // Taken before write_mu_ (BulkWrites switches the merging on the writer).
  Mutex bulk_mu_;
  int bulk_ VL_GUARDED_BY(bulk_mu_) = 0;
  mutable SharedMutex providers_mu_;
  std::vector<ProviderEntry> providers_ VL_GUARDED_BY(providers_mu_);
  mutable SharedMutex secrets_mu_;
  std::shared_ptr<SecretStore> secrets_ VL_GUARDED_BY(secrets_mu_);
  mutable SharedMutex embedder_mu_;
  std::shared_ptr<Embedder> embedder_ VL_GUARDED_BY(embedder_mu_);
  Mutex subscribers_mu_;
  std::vector<Sender<CoreEvent>> subscribers_ VL_GUARDED_BY(subscribers_mu_);
  Mutex handles_mu_;
  std::vector<std::thread> handles_ VL_GUARDED_BY(handles_mu_);
};

}  // namespace vorlane
