/*
 * Builds the shared state of one open profile and guards its parts with separate locks. A row
 * watcher on the write connection turns writes to certain tables into rings of the workers'
 * alarms, so the writing code need not wake them itself. Providers and the embedder are handed out
 * as shared pointers copied under their lock. Replacing one swaps it under the lock and wakes the
 * threads that use it only afterwards, so they find the new value.
 */
#include "context/ctx.h"

#include <algorithm>

#include "base/text.h"
#include "store/accounts.h"
#include "store/schema.h"

namespace vorlane {

// The checkpointer is started on write_, which works because members are initialised in
// declaration order and write_ is declared first. The row watcher keeps this, so the context must
// stay at one address.
Ctx::Ctx(store::Conn read, store::Conn read_bg, store::Conn write, store::Conn search,
         std::shared_ptr<SecretStore> secrets, std::shared_ptr<Embedder> embedder)
    : read_(std::move(read)),
      read_bg_(std::move(read_bg)),
      search_(std::move(search)),
      write_(std::move(write)),
      checkpointer_(store::Checkpointer::start(write_)),
      secrets_(std::move(secrets)),
      embedder_(std::move(embedder)) {
  // Rung from inside the writing statement: every worker's pass starts by taking the write connection, so
  // the pass a ring starts sees the write once it is committed (a rolled-back one costs a pass for nothing).
  write_.watch_rows([this](std::string_view table, store::Conn::Change change) {
    if (change == store::Conn::Change::Delete) return;
    // Updates count here as well as inserts, whereas a message or an example rings only when its
    // row is new.
    if (table == "outbox" || table == "snoozes") {
      outbox_work.ring();
    } else if (table == "messages" && change == store::Conn::Change::Insert) {
      triage_work.ring();
      embed_work.ring();
    } else if (table == "triage_examples" && change == store::Conn::Change::Insert) {
      triage_work.ring();
    }
  });
}

// Switching the merging is an optimisation: when it fails, the mail is written with the usual merging.
Ctx::BulkWrites::BulkWrites(Ctx& ctx)
    : ctx_(ctx), checkpoints_(ctx.checkpointer_ ? ctx.checkpointer_->bulk() : store::Checkpointer::Bulk()) {
  MutexLock lk(ctx_.bulk_mu_);
  // Only the first of overlapping guards switches the merging on (0 to 1). bulk_mu_ stays held
  // through the switch, so that the last guard's off and a new guard's on cannot swap places.
  if (ctx_.bulk_++ == 0) (void)store::set_bulk_merging(*ctx_.write(), true);
}

Ctx::BulkWrites::~BulkWrites() {
  MutexLock lk(ctx_.bulk_mu_);
  if (--ctx_.bulk_ == 0) (void)store::set_bulk_merging(*ctx_.write(), false);
}

Result<std::shared_ptr<Ctx>> Ctx::open(const std::string& path, std::shared_ptr<SecretStore> secrets,
                                       std::shared_ptr<Embedder> embedder) {
  // The writer first: the profile's one writing connection is also the one that migrates its schema.
  store::Conn write = VL_TRY(store::open_writer(path));
  store::Conn read = VL_TRY(store::open(path));
  store::Conn read_bg = VL_TRY(store::open(path));
  store::Conn search = VL_TRY(store::open(path));
  return std::make_shared<Ctx>(std::move(read), std::move(read_bg), std::move(write), std::move(search),
                               std::move(secrets), std::move(embedder));
}

void Ctx::set_provider(std::int64_t account_id, std::shared_ptr<Provider> provider) {
  edit_providers([&](std::vector<ProviderEntry>& list) {
    std::erase_if(list, [&](const ProviderEntry& e) { return e.account_id == account_id; });
    list.push_back({account_id, std::move(provider)});
  });
  sync.wake();
}

Result<std::int64_t> Ctx::add_account(std::string_view kind, std::string_view email,
                                      std::optional<std::string> display_name, std::shared_ptr<Provider> provider) {
  const std::string address = text::lower(text::trim_white_space(email));
  if (address.empty()) return fail(Error::invalid_input("the account has no address"));
  std::int64_t id = 0;
  {
    auto db = write();
    id = VL_TRY(store::upsert_account(*db, kind, address, std::move(display_name)));
    VL_CHECK(store::set_sync_error(*db, id, std::nullopt));
  }
  // Reached only after both store calls succeeded, and with the write guard released, since this
  // wakes sync.
  set_provider(id, std::move(provider));
  return id;
}

std::vector<ProviderEntry> Ctx::providers() const {
  ReaderLock lk(providers_mu_);
  return providers_;
}

Result<std::shared_ptr<Provider>> Ctx::provider(std::int64_t account_id) const {
  {
    ReaderLock lk(providers_mu_);
    for (const auto& e : providers_)
      if (e.account_id == account_id) return e.provider;
    // An entry without an account id serves everyone only while no entry names an account: with
    // entries (none, 7), account 8 gets the Auth error, not the first provider.
    bool profile_wide = !providers_.empty() &&
                        std::none_of(providers_.begin(), providers_.end(), [](auto& e) { return e.account_id; });
    if (profile_wide) return providers_.front().provider;
  }
  return fail(Error::auth("account " + std::to_string(account_id) + " is not signed in"));
}

std::shared_ptr<Embedder> Ctx::embedder() const {
  ReaderLock lk(embedder_mu_);
  return embedder_;
}

void Ctx::set_embedder(std::shared_ptr<Embedder> e) {
  std::shared_ptr<Embedder> old;
  {
    WriterLock lk(embedder_mu_);
    old = std::exchange(embedder_, std::move(e));
  }
  triage_work.ring();
  embed_work.ring();
  emit(CoreEvent::status_changed());
  // `old` may be the last reference: release it outside the lock.
}

std::shared_ptr<SecretStore> Ctx::secrets() const {
  ReaderLock lk(secrets_mu_);
  return secrets_;
}

void Ctx::emit(CoreEvent event) {
  MutexLock lk(subscribers_mu_);
  // The lock is held for the whole round, so events emitted by two threads reach their subscribers
  // in one common order.
  std::erase_if(subscribers_, [&](const Sender<CoreEvent>& s) { return !s.send(event); });
}

Receiver<CoreEvent> Ctx::subscribe() {
  auto [tx, rx] = channel<CoreEvent>();
  MutexLock lk(subscribers_mu_);
  subscribers_.push_back(std::move(tx));
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

std::size_t Ctx::subscriber_count() {
  MutexLock lk(subscribers_mu_);
  return subscribers_.size();
}

}  // namespace vorlane
