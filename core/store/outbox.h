#pragma once
// What sync reads of the local changes still on their way to the server: the outbox's unfinished
// operations and the sends whose outcome is in doubt.
#include <cstdint>
#include <set>
#include <string>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::store {

// Every string the account's unfinished outbox operations (sends aside) name in their payloads: message,
// thread and label ids among them. A payload that is not JSON names nothing.
Result<std::set<std::string>> pending_outbox_ids(Conn& conn, std::int64_t account_id);
// Outbox operations of every account not yet done (pending, claimed or uncertain).
Result<std::int64_t> count_outbox_pending(Conn& conn);
// Drafts whose send may or may not have reached the server.
Result<std::int64_t> count_uncertain_sends(Conn& conn);

}  // namespace vorlane::store
