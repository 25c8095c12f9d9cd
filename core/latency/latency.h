#pragma once
// The interaction-latency log: the measurements the page sends, the newest kKept of them kept and summarised.
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::latency {

// The report's window: older measurements are dropped as new ones come, so the table stays this size.
inline constexpr std::size_t kKept = 10'000;

LatencyBucket bucket_of(double ms);
// Stores the measurement and drops those that leave the window.
// Errors: InvalidInput "latency needs an interaction and ms >= 0"; Db.
Result<LatencyBucket> record(store::Conn& conn, std::string_view interaction, double ms);
// Over the measurements kept.
// Errors: Db.
Result<LatencyReport> report(store::Conn& conn);

}  // namespace vorlane::latency
