#include "store/checkpoint.h"

#include <algorithm>
#include <string>

#include "sqlite3.h"

namespace vorlane::store {

std::unique_ptr<Checkpointer> Checkpointer::start(Conn& writer, int pages) {
  const auto file = writer.filename();
  if (!file) return nullptr;
  auto own = Conn::open_raw(*file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!own) return nullptr;
  // Reading the mode also opens the log on this connection: until then a checkpoint finds nothing to do.
  auto mode = own->query_one<std::string>("PRAGMA journal_mode");
  if (!mode || *mode != "wal") return nullptr;
  try {
    return std::unique_ptr<Checkpointer>(new Checkpointer(writer, std::move(*own), pages));
  } catch (const std::system_error&) {  // no thread
    sqlite3_wal_autocheckpoint(writer.raw(), kPages);
    return nullptr;
  }
}

Checkpointer::Checkpointer(Conn& writer, Conn own, int pages)
    : writer_(writer), own_(std::move(own)), pages_(pages), threshold_(pages) {
  thread_ = std::thread([this] { run(); });
  // Replaces the writer's automatic checkpoint, which is itself a log hook.
  sqlite3_wal_hook(writer_.raw(), &Checkpointer::on_commit, this);
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_autocheckpoint(writer_.raw(), kPages);
  {
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* cp = static_cast<Checkpointer*>(self);
  const int pages = cp->threshold_.load(std::memory_order_relaxed);
  if (frames >= pages) {
    {
      MutexLock lk(cp->mu_);
      cp->due_ = true;
    }
    cp->cv_.notify_one();
  }
  // The log only starts over when a write begins with every frame copied, which a busy writer rarely
  // leaves time for. Past a few thresholds the writer copies the rest itself (little is left by then),
  // so the log restarts instead of growing and slowing every page lookup.
  if (frames >= pages * kCatchUp)
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

Checkpointer::Bulk::Bulk(Checkpointer* cp) : cp_(cp) {
  MutexLock lk(cp_->mu_);
  if (cp_->bulk_++ == 0) cp_->threshold_.store(std::max(cp_->pages_, kBulkPages), std::memory_order_relaxed);
}

Checkpointer::Bulk::~Bulk() {
  if (!cp_) return;
  {
    MutexLock lk(cp_->mu_);
    if (--cp_->bulk_ > 0) return;
    cp_->threshold_.store(cp_->pages_, std::memory_order_relaxed);
    cp_->due_ = true;
  }
  cp_->cv_.notify_one();
}

std::uint64_t Checkpointer::completed() const {
  MutexLock lk(mu_);
  return completed_;
}

void Checkpointer::run() {
  while (true) {
    {
      MutexLock lk(mu_);
      cv_.wait(mu_, [&]() VL_REQUIRES(mu_) { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
    }
    int rc;
    {
      std::lock_guard hold(run_mu_);
      // PASSIVE never waits for readers or the writer; what it cannot copy yet is copied next time.
      rc = sqlite3_wal_checkpoint_v2(own_.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    MutexLock lk(mu_);
    if (rc == SQLITE_OK) ++completed_;
  }
}

}  // namespace vorlane::store
