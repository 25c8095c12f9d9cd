/*
 * Keeps account rows and their sync bookkeeping through the caller's connection. The account
 * readers share one column list and one row mapper, while the sync setters are single UPDATE
 * statements that each touch only their own columns, so progress, history position and last error
 * can change independently. An update for an id without a row changes nothing and still succeeds;
 * sync_cursor is the one that reports a missing account.
 */
#include "store/accounts.h"

#include "base/clock.h"

namespace vorlane::store {
namespace {

Account account_of(const Row& r) {
  Account a;
  a.id = r.i64(0);
  a.provider = r.text(1);
  a.email = r.text(2);
  a.display_name = r.opt_text(3);
  a.sync_state = r.text(4);
  a.last_sync_at = r.opt_i64(5);
  return a;
}

// The order is the contract with account_of, which reads by position: a column added or moved here
// needs the same change there.
constexpr std::string_view kAccountColumns = "id, provider, email, display_name, sync_state, last_sync_at";

}  // namespace

Result<std::vector<Account>> list_accounts(Conn& conn) {
  std::vector<Account> out;
  static const std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts ORDER BY id";
  VL_CHECK(conn.each(sql, [&](const Row& r) { out.push_back(account_of(r)); }));
  return out;
}

Result<std::optional<Account>> get_account(Conn& conn, std::int64_t account_id) {
  std::optional<Account> out;
  static const std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?1";
  VL_CHECK(conn.each(sql, [&](const Row& r) { out = account_of(r); }, account_id));
  return out;
}

Result<std::optional<std::int64_t>> account_id_of(Conn& conn, std::string_view email) {
  return conn.query_opt<std::int64_t>("SELECT id FROM accounts WHERE email = ?1", email);
}

// The email decides whether a row is new. On a conflict the existing row keeps its id, created_at
// and sync columns, takes the new provider, and keeps its old name when none is given, through
// coalesce. RETURNING yields the id in both cases.
Result<std::int64_t> upsert_account(Conn& conn, std::string_view provider, std::string_view email,
                                    std::optional<std::string> display_name) {
  return conn.query_one<std::int64_t>(
      "INSERT INTO accounts (provider, email, display_name, created_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(email) DO UPDATE SET provider = excluded.provider, "
      "display_name = coalesce(excluded.display_name, accounts.display_name) RETURNING id",
      provider, email, display_name, now_ms());
}


Result<SyncCursor> sync_cursor(Conn& conn, std::int64_t account_id) {
  std::optional<SyncCursor> out;
  VL_CHECK(conn.each("SELECT sync_state, history_id, backfill_page_token FROM accounts WHERE id = ?1",
                     [&](const Row& r) { out = SyncCursor{r.text(0), r.opt_text(1), r.opt_text(2)}; }, account_id));
  if (!out) return fail(Error::not_found("account " + std::to_string(account_id)));
  return std::move(*out);
}

// Writes both columns every time, so a call without a token clears the stored one; a caller
// changing only the state has to pass the current token again.
Status set_sync_state(Conn& conn, std::int64_t account_id, std::string_view state,
                      const std::optional<std::string>& backfill_page_token) {
  VL_CHECK(conn.exec("UPDATE accounts SET sync_state = ?2, backfill_page_token = ?3 WHERE id = ?1", account_id, state,
                     backfill_page_token));
  return {};
}

Status set_history_id(Conn& conn, std::int64_t account_id, std::string_view history_id) {
  VL_CHECK(conn.exec("UPDATE accounts SET history_id = ?2 WHERE id = ?1", account_id, history_id));
  return {};
}

// One statement sets all three columns, so a new history id is never stored beside the old
// backfill page.
Status restart_sync(Conn& conn, std::int64_t account_id, std::string_view state, std::string_view history_id) {
  VL_CHECK(conn.exec("UPDATE accounts SET history_id = ?2, sync_state = ?3, backfill_page_token = NULL WHERE id = ?1",
                     account_id, history_id, state));
  return {};
}

Status set_synced(Conn& conn, std::int64_t account_id, std::int64_t at) {
  VL_CHECK(conn.exec("UPDATE accounts SET sync_error = NULL, last_sync_at = ?2 WHERE id = ?1", account_id, at));
  return {};
}

// Leaves last_sync_at alone, so after a failure it still tells when a pass last ended well.
Status set_sync_error(Conn& conn, std::int64_t account_id, const std::optional<std::string>& error) {
  VL_CHECK(conn.exec("UPDATE accounts SET sync_error = ?2 WHERE id = ?1", account_id, error));
  return {};
}

// The count is a subquery per account, so an account without messages is still listed, with 0.
// With a cutoff of 1000, a message dated 500 counts when body_pending is 2 but not when it is 1;
// one dated 1000 counts with either.
Result<std::vector<AccountSyncStatus>> account_statuses(Conn& conn, std::int64_t body_cutoff) {
  std::vector<AccountSyncStatus> out;
  VL_CHECK(conn.each(
      "SELECT a.id, a.sync_state, a.last_sync_at, a.sync_error, (SELECT count(*) FROM messages m "
      "WHERE m.account_id = a.id AND m.body_pending > 0 AND (m.body_pending = 2 OR m.internal_date >= ?1)) "
      "FROM accounts a ORDER BY a.id",
      [&](const Row& r) {
        AccountSyncStatus a;
        a.account_id = r.i64(0);
        a.state = r.text(1);
        a.last_sync_at = r.opt_i64(2);
        a.error = r.opt_text(3);
        a.bodies_pending = r.i64(4);
        out.push_back(std::move(a));
      },
      body_cutoff));
  return out;
}

}  // namespace vorlane::store
