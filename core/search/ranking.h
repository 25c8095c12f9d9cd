#pragma once
// The order of a search's hits. Internal to the search module.
#include <vector>

#include "base/error.h"
#include "search/query.h"
#include "search/search.h"
#include "store/db.h"

namespace vorlane::search {

// Scores the candidates of the query and orders them best first (newer, then larger id, on ties), keeping
// each thread's best message only. Final score: text 0.55 (relative to the best), recency 0.30 (halved at
// 30 days), how often the user writes to the sender 0.15.
// Errors: Db.
// The words found in the body and attachment names are counted by the full-text index (c.fts), with its
// lengths and average lengths; those of the subject and addresses are counted here, where a letter's marks
// tell words apart.
Status rank(store::Conn& conn, const query::Query& q, const query::Compiled& c, std::vector<Cand>& cands);

}  // namespace vorlane::search
