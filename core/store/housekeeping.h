#pragma once
// Store housekeeping: the storage report, packing of bodies stored as text, compaction, and account
// deletion in steps.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
// Stored mail indexed again for the visible text its body lacks (Parsed::search_text).
struct SearchTextPass {
  std::uint64_t indexed = 0;  // messages that got the HTML alternative's own lines
  // Per account, the provider ids of messages whose missing text is only in the raw message (an
  // invitation, an attached message): the caller fetches them again.
  std::map<std::int64_t, std::vector<std::string>> refetch;
};
// Works through the messages whose body is here, 200 at a time: reads a batch on `take_reader`, renders
// its HTML with no connection held, and writes the lines that body_text lacks in one short transaction on
// the writer. A message changed in between (fetched again, evicted) is left as its new ingest wrote it.
// The caller must not hold either connection.
Result<SearchTextPass> index_search_text(const TakeWriter& take_reader, const TakeWriter& take_writer);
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
