#pragma once
// The file layer every connection of the store opens through: the system's own, except that a
// write-ahead log's frames are gathered in memory and written with one call per transaction instead of two
// calls per page. A transaction's frames reach the file when its commit frame is written, before SQLite
// publishes the commit, and failures are reported by that write; a read, size, sync or truncation of the
// log writes what is gathered first. Gathered frames live no longer than their transaction's hold of the
// log's write lock: those of a transaction that rolls back are dropped, so they can never land later on
// frames that another writer (a second connection or process) committed meanwhile.
namespace vorlane::store {

// The layer's name for sqlite3_open_v2, registered on first use; none when registration failed (the
// system's own layer is used then).
const char* vfs_name();

}  // namespace vorlane::store
