#pragma once
// The messages a query matches, streamed newest first: the search's and the search views' common reading
// of the full-text index, the date index and the id sets of the filters. Internal to the search module.
//
//   VL_CHECK(scan(conn, compiled, "", {}, 300, [&](Cand c) -> Result<bool> { ...; return true; }));
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "search/query.h"
#include "search/search.h"
#include "store/db.h"

namespace vorlane::search {

// Takes one matching message; false stops the scan.
using CandSink = std::function<Result<bool>(Cand)>;

// Streams the matching messages, newest first (then larger id), to fn. `extra` adds conditions (each
// beginning " AND ") with their parameters; `limit` caps the rows read.
// Errors: Db; whatever fn returns.
Status scan(store::Conn& conn, const query::Compiled& c, std::string_view extra,
            const std::vector<query::Value>& extra_params, std::optional<std::size_t> limit, CandSink fn);

// Whether a word of the message's subject, addresses, snippet or attachment names begins with the
// one-character prefix p (lower case): the check for a prefix the index keeps no list of.
// Errors: Db.
Result<bool> prefix_matches(store::Conn& conn, std::int64_t message_id, std::string_view p);

// Id sets as bits: whether the id is set; the bits of the ids.
bool has(const std::vector<bool>& bits, std::int64_t id);
std::vector<bool> bits_of(const std::vector<std::int64_t>& ids);
// Binds the bits to parameter i for vl_member(?, id) (search::register_functions); they must outlive the
// statement's use.
void bind_bits(store::Stmt& st, int i, const std::vector<bool>& bits);
// The ids a SELECT yields, at most `cap` of them.
// Errors: Db.
Result<std::vector<std::int64_t>> select_ids(store::Conn& conn,
                                            const std::pair<std::string, std::vector<query::Value>>& select,
                                            std::size_t cap = SIZE_MAX);

// One read snapshot for a whole search: its hundreds of small reads share one lock of the log instead of
// each taking and dropping its own, and they all see the same mail. None when the caller holds one already.
// Errors: Db.
Result<std::optional<store::Transaction>> snapshot(store::Conn& conn);

}  // namespace vorlane::search
