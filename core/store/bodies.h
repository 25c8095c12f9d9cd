#pragma once
// Message bodies as sync keeps them: which bodies are wanted, how many are stored, marking the bodies of
// an opened thread as wanted, evicting the text of mail that has left the body window, and marking mail
// stored without its body that has attachments. `body_pending` of a message: 0 the body is stored, 1 it is
// not, 2 it is not and the user opened the thread. None opens a transaction of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::store {

// A message whose body sync should fetch, as the provider knows it.
struct WantedBody {
  std::string provider_message_id;
  std::string provider_thread_id;
};
// The account's messages without a body that were opened or received at or after `since` (ms): opened
// ones first, then newest first; at most `limit` of them (-1: all).
Result<std::vector<WantedBody>> wanted_bodies(Conn& conn, std::int64_t account_id, std::int64_t since,
                                              std::int64_t limit);
// Messages of the account with their body stored.
Result<std::int64_t> count_bodies_stored(Conn& conn, std::int64_t account_id);
// Messages of the account whose body is wanted: opened, or received at or after `since` (ms).
Result<std::int64_t> count_bodies_waiting(Conn& conn, std::int64_t account_id, std::int64_t since);
// Messages of the account.
Result<std::int64_t> count_messages(Conn& conn, std::int64_t account_id);

// Marks the bodies still missing in the thread as wanted, opened at `at` (ms); true when any was.
Result<bool> want_bodies(Conn& conn, std::int64_t thread_id, std::int64_t at);

// A stored body that eviction may drop: (message id, thread id).
using StoredBody = std::tuple<std::int64_t, std::int64_t>;
// Bodies of opened mail received before `before` (ms) beyond the newest-opened `budget` bytes of them,
// the most recently opened first.
Result<std::vector<StoredBody>> opened_bodies_over(Conn& conn, std::int64_t before, std::int64_t budget);
// Up to `limit` bodies of never-opened mail received before `before` (ms), oldest first.
Result<std::vector<StoredBody>> unopened_bodies(Conn& conn, std::int64_t before, std::int64_t limit);
// Drops the text of those bodies still stored and received before `before`, refreshes their threads;
// answers how many were dropped.
Result<std::uint64_t> evict_bodies(Conn& conn, const std::vector<StoredBody>& bodies, std::int64_t before);

// Marks the account's message stored without its body as having attachments; answers its thread when
// that changed it (the caller refreshes the thread).
Result<std::optional<std::int64_t>> mark_has_attachments(Conn& conn, std::int64_t account_id,
                                                         const std::string& provider_message_id);

}  // namespace vorlane::store
