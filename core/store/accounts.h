#pragma once
// The accounts table: the signed-in accounts and each account's sync bookkeeping (state, history
// cursor, backfill page, last sync and its error). None opens a transaction of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::store {

Result<std::vector<Account>> list_accounts(Conn& conn);
// None when no account has that id.
Result<std::optional<Account>> get_account(Conn& conn, std::int64_t account_id);
Result<std::optional<std::int64_t>> account_id_of(Conn& conn, std::string_view email);
// Records the account, or updates the one with that address (its name only when one is given); answers its id.
Result<std::int64_t> upsert_account(Conn& conn, std::string_view provider, std::string_view email,
                                    std::optional<std::string> display_name);

// Where an account's sync stands: "new", "initial", "backfill" or "idle"; the history id from which the
// next incremental pass reads; the provider page at which the backfill goes on.
struct SyncCursor {
  std::string state;
  std::optional<std::string> history_id;
  std::optional<std::string> backfill_page_token;
};
// NotFound "account {id}" when there is no such account.
Result<SyncCursor> sync_cursor(Conn& conn, std::int64_t account_id);
Status set_sync_state(Conn& conn, std::int64_t account_id, std::string_view state,
                      const std::optional<std::string>& backfill_page_token);
Status set_history_id(Conn& conn, std::int64_t account_id, std::string_view history_id);
// Starts the account over at `history_id` in `state`, without a backfill page.
Status restart_sync(Conn& conn, std::int64_t account_id, std::string_view state, std::string_view history_id);
// A pass that ended well at `at` (ms): the error is forgotten.
Status set_synced(Conn& conn, std::int64_t account_id, std::int64_t at);
// The display text of the last pass's failure; none forgets it.
Status set_sync_error(Conn& conn, std::int64_t account_id, const std::optional<std::string>& error);

// The status of every account, in id order, without quota: the provider knows that. Bodies count as
// pending when wanted (opened) or received at or after `body_cutoff` (ms).
Result<std::vector<AccountSyncStatus>> account_statuses(Conn& conn, std::int64_t body_cutoff);

}  // namespace vorlane::store
