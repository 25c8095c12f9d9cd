#pragma once
// Store housekeeping: the storage report, packing of bodies stored as text, and account deletion in steps.
#include <cstdint>

#include "error/error.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::store {

// Converts HTML bodies stored as text to packed BLOBs, 200 per write transaction; answers how many.
Result<std::uint64_t> pack_stored_html(Ctx& ctx);
Result<StorageUse> storage(Conn& conn);
// One step of removing an account, inside the caller's transaction: up to `step` threads go; 0 means the
// account and all its mail are gone.
Result<std::int64_t> delete_account_step(Conn& conn, std::int64_t account_id, std::int64_t step);

}  // namespace vorlane::store
