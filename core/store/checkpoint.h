#pragma once
// Folds the write-ahead log back into the database file on a thread of its own. SQLite's automatic
// checkpoint runs inside the commit that crosses the threshold, so one write transaction in every few
// hundred pays for copying and syncing a thousand pages; with a Checkpointer the writer's commits only
// signal this thread, which checkpoints on its own connection while the writer goes on.
//
//   auto cp = store::Checkpointer::start(writer);   // none for a database without a file
//   { auto hold = cp->hold(); ... PRAGMA wal_checkpoint(TRUNCATE) on the writer ... }
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "store/db.h"

namespace vorlane::store {

class Checkpointer {
 public:
  // Frames in the log after which a checkpoint is due: SQLite's own default.
  static constexpr int kPages = 1000;
  // Log size, in thresholds, past which the writer finishes a checkpoint itself.
  static constexpr int kCatchUp = 4;
  // The threshold while a bulk ingest runs (128 MiB of log in pages of 2 KiB). An index leaf or the
  // full-text structure that many transactions rewrite is then copied to the file once in a while instead
  // of after every few transactions, and the log's frames are synced to disk less often.
  static constexpr int kBulkPages = 65536;

  // Keeps the bulk threshold while alive (guards may overlap: one per account backfilling); when the last
  // goes, the usual threshold is back and a checkpoint is due at once.
  class Bulk {
   public:
    Bulk() = default;
    explicit Bulk(Checkpointer* cp);
    Bulk(Bulk&& o) noexcept : cp_(std::exchange(o.cp_, nullptr)) {}
    Bulk& operator=(Bulk&&) = delete;
    ~Bulk();

   private:
    Checkpointer* cp_ = nullptr;
  };
  Bulk bulk() { return Bulk(this); }

  // Takes over the writer's checkpoints. Answers none (the writer keeps its automatic checkpoints) for an
  // in-memory or temporary database, or when the checkpointer's connection or thread cannot be had.
  static std::unique_ptr<Checkpointer> start(Conn& writer, int pages = kPages);
  // Stops the thread and gives the writer its automatic checkpoints back; the writer must still be open.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // While held, no background checkpoint runs, so an explicit one on another connection is not refused
  // for finding the checkpoint lock taken.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(run_mu_); }
  // Checkpoints completed by the thread so far.
  std::uint64_t completed() const;

 private:
  Checkpointer(Conn& writer, Conn own, int pages);
  static int on_commit(void* self, struct sqlite3*, const char*, int frames);
  void run();

  Conn& writer_;
  Conn own_;
  const int pages_;
  std::atomic<int> threshold_;  // pages_, or kBulkPages while bulk_ > 0
  std::mutex run_mu_;  // held for each checkpoint
  mutable Mutex mu_;
  CondVar cv_;
  bool due_ VL_GUARDED_BY(mu_) = false;
  bool stop_ VL_GUARDED_BY(mu_) = false;
  int bulk_ VL_GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ VL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace vorlane::store
