#pragma once
// Opening a profile database and bringing its schema to the current version.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::store {

// The schema version that this build writes (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 10;

// Opens (creating when missing) the database file, sets the connection's pragmas and migrates it.
// Any failure closes the connection and answers Error::Db.
Result<Conn> open(const std::string& path);

// The profile's one writing connection: open, then tuned for a writer committing small transactions all
// day. It reads through its page cache rather than a memory map, so the pages it keeps touching stay
// parsed between statements instead of being mapped in afresh; and the full-text index, which gets a
// segment per transaction, merges 16 segments at a time instead of 4, which writes each entry about half
// as often. The merge width is stored in the index's own configuration; files of a newer schema are left
// untouched.
Result<Conn> open_writer(const std::string& path);

// Applies, each in its own transaction, every script above the file's version; a file written by a newer
// build (version above ours) is left untouched. A failing script is rolled back and ends the migration.
Status migrate(Conn& conn);

// migrate, stopping after the last script numbered at most `target` (tests build older files with it).
Status migrate_to(Conn& conn, std::int64_t target);

}  // namespace vorlane::store
