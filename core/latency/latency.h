#pragma once
// The interaction-latency log: every measurement the page sends, kept and summarised.
#include <string_view>

#include "base/error.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::latency {

LatencyBucket bucket_of(double ms);
Result<LatencyBucket> record(store::Conn& conn, std::string_view interaction, double ms);
Result<LatencyReport> report(store::Conn& conn);

}  // namespace vorlane::latency
