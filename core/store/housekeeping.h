#pragma once
// Store housekeeping: the storage report, packing of bodies stored as text, compaction, and account
// deletion in steps.
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/locked.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::store {

// Takes the profile's writing connection (blocking until it is free); the guard releases it.
using TakeWriter = std::function<Locked<Conn>()>;

// Converts HTML bodies stored as text to packed BLOBs, 200 per write transaction; answers how many.
// Takes the writer once per batch, so other writers interleave: the caller must not hold it.
Result<std::uint64_t> pack_stored_html(const TakeWriter& take_writer);
// The storage report of the database; attachment_bytes is left 0 (the attachment cache is not the store's).
Result<StorageUse> storage(Conn& conn);
// Optimises the full-text index, rebuilds the file without its free pages and truncates the log. Runs on
// the writer outside any transaction; background checkpoints must be held off meanwhile (Checkpointer::hold),
// or the truncation is refused.
Status compact(Conn& conn);
// More than a tenth of the file's pages are free: compact would give room back.
Result<bool> mostly_free(Conn& conn);
// One step of removing an account, inside the caller's transaction: up to `step` threads go; 0 means the
// account and all its mail are gone.
Result<std::int64_t> delete_account_step(Conn& conn, std::int64_t account_id, std::int64_t step);

}  // namespace vorlane::store
