#include "store/vfs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "sqlite3.h"

namespace vorlane::store {
namespace {

constexpr int kLogHeader = 32;                   // the log's own header, at offset 0
constexpr int kFrameHeader = 24;                 // a frame header: page number, then the commit size
constexpr int kWriteLockSlot = 0;                // the log's write lock among the shared-memory locks
constexpr std::size_t kMaxGathered = 8u << 20;  // written early past this, to bound memory
constexpr std::size_t kWriteChunk = 64u << 10;   // the system layer writes at most 128 KiB less one per call

sqlite3_vfs* g_base = nullptr;

// Our file: the base layer's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  // A log and its database file know each other while both are open: the log's write lock is taken and
  // released on the database file.
  File* peer;
  bool wal;
  bool commit_next;  // the last write was the header of a commit frame
  bool fresh;        // the write lock was taken since the last write
  sqlite3_int64 start;  // file offset of the gathered bytes
  sqlite3_int64 end;    // where the next append goes; -1 while unknown
  std::vector<unsigned char>* gathered;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Forgets what is gathered, unwritten: frames of a transaction that did not commit.
void drop(File* f) {
  if (f->gathered) f->gathered->clear();
  f->commit_next = false;
  f->end = -1;
}

int flush(File* f) {
  if (!f->gathered || f->gathered->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  const std::size_t size = f->gathered->size();
  for (std::size_t at = 0; at < size && rc == SQLITE_OK; at += kWriteChunk) {
    const std::size_t n = std::min(kWriteChunk, size - at);
    rc = f->real->pMethods->xWrite(f->real, f->gathered->data() + at, static_cast<int>(n),
                                   f->start + static_cast<sqlite3_int64>(at));
  }
  f->gathered->clear();
  if (rc != SQLITE_OK) f->end = -1;  // nothing is appended after a hole
  return rc;
}

int x_close(sqlite3_file* pf) {
  auto* f = reinterpret_cast<File*>(pf);
  // Whatever is still gathered never reached its commit frame (which writes it): it is dropped.
  delete f->gathered;
  f->gathered = nullptr;
  if (f->peer) f->peer->peer = nullptr;
  f->peer = nullptr;
  return f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
}

// Log writes. Appends (at the end of the log) are gathered and written when their transaction's commit
// frame is complete. Anything else (the log header, a page rewritten in place when a transaction writes it
// twice, the checksums SQLite rewrites after such a commit) writes the gathered bytes first and goes
// straight to the file, so the file sees every write in SQLite's order before the commit is published.
//
// Gathered bytes belong to the transaction holding the log's write lock and die with it: a rollback
// releases the lock (see x_shm_lock), and a rollback to a savepoint appends its next frame where the
// dead ones began. Other writers, in this process or another, append over those same offsets afterwards.
int x_write_wal(sqlite3_file* pf, const void* data, int n, sqlite3_int64 off) {
  auto* f = reinterpret_cast<File*>(pf);
  auto& g = *f->gathered;
  const auto* p = static_cast<const unsigned char*>(data);
  if (n == kFrameHeader) {
    if (f->fresh) {
      // A transaction's first write is the log's header or its first frame, appended at the log's end.
      f->end = off;
    } else if (!g.empty() && off < f->end) {
      // SQLite rewound its log: the gathered frames from here on were rolled back. (Checksums rewritten in
      // place come after a commit frame, with nothing gathered.)
      g.resize(off > f->start ? static_cast<std::size_t>(off - f->start) : 0);
      f->end = off;
    }
  }
  f->fresh = false;
  if (off != f->end) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    f->commit_next = false;
    const int rc = f->real->pMethods->xWrite(f->real, data, n, off);
    // A new log starts with its header; the frames that follow are appends.
    if (off == 0 && n == kLogHeader) f->end = rc == SQLITE_OK ? kLogHeader : -1;
    return rc;
  }
  try {
    if (g.empty()) f->start = off;
    g.insert(g.end(), p, p + n);
  } catch (const std::bad_alloc&) {  // no room to gather: write it as SQLite would have
    f->end = -1;
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, n, off);
  }
  f->end += n;
  if (n == kFrameHeader) {
    // Bytes 4-7 hold the database size after a commit, and zero in every other frame.
    f->commit_next = (p[4] | p[5] | p[6] | p[7]) != 0;
    return SQLITE_OK;
  }
  const bool commit = f->commit_next;
  f->commit_next = false;
  if (commit || g.size() >= kMaxGathered) return flush(f);
  return SQLITE_OK;
}

// Before anything else touches a log, what is gathered for it goes to the file.
int flush_first(sqlite3_file* f) {
  auto* w = reinterpret_cast<File*>(f);
  return w->wal ? flush(w) : SQLITE_OK;
}

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
// Called on the database file. Releasing the log's write lock ends the transaction that held it: what its
// log gathered and did not write is dead (a rollback), and the next holder appends wherever the log ends.
int x_shm_lock(sqlite3_file* pf, int offset, int n, int flags) {
  auto* f = reinterpret_cast<File*>(pf);
  const bool write_lock =
      (flags & SQLITE_SHM_EXCLUSIVE) != 0 && offset <= kWriteLockSlot && kWriteLockSlot < offset + n;
  if (write_lock && (flags & SQLITE_SHM_UNLOCK) && f->peer) drop(f->peer);
  const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  if (write_lock && (flags & SQLITE_SHM_LOCK) && rc == SQLITE_OK && f->peer) {
    drop(f->peer);
    f->peer->fresh = true;
  }
  return rc;
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (const int rc = flush_first(f); rc != SQLITE_OK) return rc;
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

sqlite3_io_methods methods_for(bool wal) {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = wal ? x_write_wal : x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  m.xShmMap = x_shm_map;
  m.xShmLock = x_shm_lock;
  m.xShmBarrier = x_shm_barrier;
  m.xShmUnmap = x_shm_unmap;
  m.xFetch = x_fetch;
  m.xUnfetch = x_unfetch;
  return m;
}

const sqlite3_io_methods g_plain = methods_for(false);
const sqlite3_io_methods g_wal = methods_for(true);

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  auto* f = reinterpret_cast<File*>(pf);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (!f->real->pMethods) return rc;  // nothing to close: SQLite will not call our xClose either
  f->end = -1;
  f->base.pMethods = &g_plain;
  // Only a log whose database file is ours gathers: without seeing its write lock, gathered bytes could
  // outlive their transaction. The methods tables answer for version 3 only.
  if ((flags & SQLITE_OPEN_WAL) == 0 || f->real->pMethods->iVersion < 3) return rc;
  auto* db = reinterpret_cast<File*>(sqlite3_database_file_object(name));
  if (!db || db->base.pMethods != &g_plain || db->peer) return rc;
  f->gathered = new (std::nothrow) std::vector<unsigned char>();
  if (!f->gathered) return rc;
  f->wal = true;
  f->peer = db;
  db->peer = f;
  f->base.pMethods = &g_wal;
  return rc;
}

sqlite3_vfs g_vfs;

}  // namespace

const char* vfs_name() {
  static const char* name = [] () -> const char* {
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base || g_base->iVersion < 3) return nullptr;
    g_vfs = *g_base;
    g_vfs.zName = "vorlane";
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = x_open;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return g_vfs.zName;
  }();
  return name;
}

}  // namespace vorlane::store
