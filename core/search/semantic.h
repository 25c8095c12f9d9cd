#pragma once
// Search by meaning: the query's vector (or a stored message's) against the vector index, the query's
// filters applied to the nearest messages, one thread each; fused with the keyword ranking by reciprocal rank.
//
//   auto results = VL_TRY(search::search_semantic(ctx, "trip to the coast", std::nullopt, 50));
//   auto similar = VL_TRY(search::more_like_this(ctx, message_id, 50));   // never the message's own thread
//   auto fused = search::rrf({keyword_thread_ids, semantic_thread_ids});  // best first
//
// Queries are embedded before any connection is locked; the embedder's lock is held only to copy its handle.
// Like keyword search these read on the context's search connection, held until the answer is built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "search/query.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::search {

inline constexpr std::size_t kRrfK = 60;          // the fusion's rank offset: rank r (from 0) adds 1 / (r + 61)
inline constexpr std::size_t kMoreLikeExtra = 8;  // asked beyond the limit, since the own thread is dropped

// The best-scoring message of a thread among the vector hits.
struct SemanticThread {
  std::int64_t thread_id = 0;
  std::int64_t message_id = 0;
  float similarity = 0;
  bool operator==(const SemanticThread&) const = default;
};

struct Fused {
  std::int64_t thread_id = 0;
  double score = 0;
  bool operator==(const Fused&) const = default;
};

// Each list adds 1 / (rank + 61) to a thread's score; best first, equal scores in the order first met
// (lists in order, ranks in order).
std::vector<Fused> rrf(const std::vector<std::vector<std::int64_t>>& lists);

// The k messages nearest to the vector among those stored by the current model that pass the query's
// filters and hold none of its negated words (no query: all but trash and spam), one per thread: at most k
// entries, best first; none without an embedder.
// Errors: Db.
Result<std::vector<SemanticThread>> semantic_threads(Ctx& ctx, store::Conn& conn, std::span<const float> vector,
                                                     std::size_t k, const std::optional<query::Query>& q);

// The keyword ranking and the ranking by meaning of the query, each 2 × limit threads deep, fused; limit held
// to 1..200; every hit's score is its fused score. A query without words to embed (operators, negated or
// address-only words), or a context without an embedder, is the keyword ranking alone.
// Errors: whatever the embedder answers for the query (even when keywords would find hits); Db.
Result<SearchResults> search_semantic(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                                      std::uint32_t limit);

// Threads similar to the message, its own thread left out; limit held to 1..200. A message not embedded yet
// has no similar threads.
// Errors: NotFound "message {id}"; Db.
Result<SearchResults> more_like_this(Ctx& ctx, std::int64_t message_id, std::uint32_t limit);

}  // namespace vorlane::search
