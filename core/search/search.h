#pragma once
// Keyword search of the local store: candidates from the full-text index, the index of senders and
// recipients or the date index; a field-weighted BM25 of the system's own (the body's counts and lengths
// from the full-text index) blended with recency and how often the user writes to the sender; one hit per
// thread, read and marked only when shown; typo correction when almost nothing is found; search views
// (threads that match, newest first, page by page) and saved searches. The files: candidates (the scans),
// ranking, search (this), views, saved.
//
//   auto results = VL_TRY(search::search(ctx, "invoice from:ann", std::nullopt, 50));
//   auto page = VL_TRY(search::list_threads(ctx, "is:unread", account, cursor, 50));
//
// Searches read on the context's search connection, so a search never holds up the page's list reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "search/query.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::search {

inline constexpr std::uint32_t kMaxHits = 200;
inline constexpr std::size_t kCandidates = 300;
inline constexpr std::size_t kShortPrefixRows = 2000;  // rows fetched when a one-letter prefix is checked in code
inline constexpr std::size_t kCountProbe = 4001;        // from this many matches on, walk the date index
inline constexpr std::size_t kFewChunk = 512;           // fewer: tested newest first, 512 then twice as many
inline constexpr std::size_t kFewLabelled = 1024;       // fewer labelled messages: dated one by one
inline constexpr std::size_t kWalkLabelled = 16384;     // fewer: the date index walked to them
inline constexpr std::size_t kFirstAttemptFew = 2;      // this many hits or fewer: try correcting typos
inline constexpr std::size_t kMaxExpansions = 8;        // a prefix of at most this many indexed words is listed

// One message that may become a hit.
struct Cand {
  std::string from_email;
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t internal_date = 0;
  double score = 0;
};

// Registers the search's SQL function vl_member(bits, id) on the connection, once.
// Errors: Db.
Status register_functions(store::Conn& conn);

// The query with the caller's account appended, unless it asks for nothing at all (then it stays empty).
void apply_account(query::Query& q, std::optional<std::int64_t> account_id);
// Binds the values in order to the statement's parameters from ?(i + 1) on; i ends at the last one bound.
void bind_values(store::Stmt& st, int& i, const std::vector<query::Value>& values);

// Ranked hits for the query text; the limit is held to 1..200. `correctedQuery` is set when misspelt
// words were replaced and searched again.
// Errors: Db.
Result<SearchResults> search(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit);
// The same on a connection the caller holds (a benchmark's read-only one).
// Errors: Db.
Result<SearchResults> search(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit);
// At most `limit` hits, best first, one per thread.
// Errors: Db.
Result<std::vector<SearchHit>> keyword_hits(store::Conn& conn, const query::Query& q, std::uint32_t limit);
// The same before any hit is read: each thread's best message, best first, scored.
// Errors: Db.
Result<std::vector<Cand>> keyword_ranked(store::Conn& conn, const query::Query& q);
// q.compile(), with a long ASCII prefix of at most kMaxExpansions indexed words matched as those words.
// Errors: Db.
Result<query::Compiled> compile(store::Conn& conn, const query::Query& q);
// At most n matching messages, newest first, none newer than upper_date when given.
// Errors: Db.
Result<std::vector<Cand>> candidates(store::Conn& conn, const query::Compiled& c, std::size_t n,
                                     std::optional<std::int64_t> upper_date);
// The thread's row and a marked fragment of the message; none when either is gone.
// Errors: Db.
Result<std::optional<SearchHit>> hit(store::Conn& conn, std::int64_t thread_id, std::int64_t message_id,
                                     const std::vector<query::Term>& terms, double score);

// Threads with a matching message, ordered by their newest matching message (then thread id), newest
// first; the cursor carries that message's date and the thread id. limit is already held to 1..500.
// Errors: Db.
Result<Page> list_threads(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit);
Result<Page> list_threads(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit);

// Saved searches, by name then id.
// Errors: Db.
Result<std::vector<SavedSearch>> list_saved_searches(Ctx& ctx);
// Trims name and query; id 0 stores a new one.
// Errors: InvalidInput "saved search needs a name and a query"; NotFound "saved search {id}"; Db.
Result<SavedSearch> save_saved_search(Ctx& ctx, SavedSearch s);
// Errors: NotFound "saved search {id}" (also when it is already gone); Db.
Status delete_saved_search(Ctx& ctx, std::int64_t id);

}  // namespace vorlane::search
