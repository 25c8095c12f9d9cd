#pragma once
// A disk that can fill up: a file layer under the store's own that, while full, refuses every write,
// sync and growth with SQLITE_FULL, as the system does on a full disk; reads go on. It must become the
// process's default layer before the first store is opened, so a test file installs it at load:
//
//   const bool kDisk = support::FullDisk::install();
//   support::FullDisk::set(true);    // every write fails from here...
//   support::FullDisk::set(false);   // ...until the space is back
#include <atomic>
#include <cstring>

#include "sqlite3.h"

namespace vorlane::support {

class FullDisk {
 public:
  static bool install() {
    static const bool done = [] {
      base() = sqlite3_vfs_find(nullptr);
      if (!base()) return false;
      static sqlite3_vfs vfs = *base();
      vfs.zName = "full-disk";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
      vfs.pNext = nullptr;
      vfs.xOpen = x_open;
      return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    return done;
  }
  static void set(bool full) { flag().store(full); }
  static bool full() { return flag().load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_vfs*& base() {
    static sqlite3_vfs* b = nullptr;
    return b;
  }
  static std::atomic<bool>& flag() {
    static std::atomic<bool> f{false};
    return f;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(pf);
    std::memset(f, 0, sizeof(File));
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = base()->xOpen(base(), name, f->real, flags, out_flags);
    if (!f->real->pMethods) return rc;
    static const sqlite3_io_methods methods = make(f->real->pMethods);
    f->base.pMethods = &methods;
    return rc;
  }
  // Everything passes through to the file's own methods; writes, syncs and growth fail while the disk is
  // full. One table serves every file, its version that of the first (the system's layer has one for all).
  static sqlite3_io_methods make(const sqlite3_io_methods* r) {
    sqlite3_io_methods m = *r;
    m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return full() ? SQLITE_FULL : real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
    m.xSync = [](sqlite3_file* f, int fl) { return full() ? SQLITE_FULL : real(f)->pMethods->xSync(real(f), fl); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
    m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* o) { return real(f)->pMethods->xCheckReservedLock(real(f), o); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
      // Growing a file ahead of its writes is a write too.
      if (op == SQLITE_FCNTL_SIZE_HINT && full()) return SQLITE_FULL;
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    m.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    return m;
  }
};

}  // namespace vorlane::support
