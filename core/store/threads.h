#pragma once
// Thread list rows, the per-view index and its counters.
//
// Every writer of messages, labels, snoozes, wake-ups or triage decisions calls refresh_thread for each
// thread it touched, inside its own write transaction, so lists, counts and messages change together.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::store {

// The column list every ThreadRow query selects, in the order thread_row reads it.
inline constexpr std::string_view kThreadRowColumns =
    "t.id, t.account_id, t.subject, t.sender_name, t.sender_email, t.snippet, t.last_date, "
    "t.message_count, t.unread_count, t.has_attachments, t.split_id, t.snoozed_until, t.in_inbox, "
    "t.starred, t.body_pending";

// Rebuilds one thread's row, index rows and counters from its messages. False when the thread does not
// exist, or had no message left and was deleted.
Result<bool> refresh_thread(Conn& conn, std::int64_t thread_id);

// The views that list a thread, in the order they are stored: "inbox" and "split:{split_id}" while it holds
// INBOX and is not snoozed; "snoozed" while snoozed with mail outside trash and spam (`any_kept`);
// "label:{id}" for each other label but UNREAD, in byte order. `labels` are the thread's labels as
// refresh_thread gathers them (a binned message's only TRASH and SPAM).
std::vector<std::string> view_keys(const std::set<std::string, std::less<>>& labels, bool snoozed, bool any_kept,
                                   std::string_view split_id);

// The non-empty pieces of a list separated by single spaces (view keys, grouped label ids).
std::vector<std::string_view> split_spaces(std::string_view s);
// Same, into `out` (cleared first), for loops that reuse one vector.
void split_spaces(std::string_view s, std::vector<std::string_view>& out);

ThreadRow thread_row(const Row& r);
Result<ThreadRow> get_thread_row(Conn& conn, std::int64_t thread_id);
Result<Page> list_threads_in(Conn& conn, std::string_view view_key, std::optional<std::int64_t> account_id,
                             std::optional<Cursor> cursor, std::uint32_t limit);
Result<ThreadCount> thread_count_in(Conn& conn, std::string_view view_key,
                                    std::optional<std::int64_t> account_id);

}  // namespace vorlane::store
