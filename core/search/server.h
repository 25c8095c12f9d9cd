#pragma once
// Search on the mail server: the query goes, as typed, to the provider of every signed-in account; what the
// store lacks is fetched (headers when the provider offers them), stored and classified on the spot.
//
//   auto results = VL_TRY(search::search_server(ctx, "from:airline", 50, triage::forget_decisions));
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "context/ctx.h"
#include "triage/splits.h"
#include "types/records.h"

namespace vorlane::search {

inline constexpr std::uint32_t kMaxServerHits = 100;  // per provider's answer

// One remote hit (score 0) per thread, accounts in id order and each provider's order within; limit held to
// 1..100 per provider. The threads of stored mail get one threadsChanged (a thread once per stored message).
// Never holds two connections, nor one while the provider is asked.
// Errors: NotFound "account" without any account; a provider's search error; a fetch error other than
// NotFound (the message is then left out); those of `classify`; Db. Mail stored before a failure stays.
Result<SearchResults> search_server(Ctx& ctx, std::string_view query_text, std::uint32_t limit,
                                    const triage::Classify& classify);

}  // namespace vorlane::search
