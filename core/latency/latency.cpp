/*
 * Sorts durations into four speed buckets, logs each measurement while trimming the table to its
 * window, and sums up the rows kept. The bucket is stored as text with the row, but the report
 * works it out again from ms, so changed thresholds also apply to older rows there. Both
 * operations use the caller's connection and keep no state here.
 */
#include "latency/latency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/clock.h"

namespace vorlane::latency {

// Upper bounds are exclusive: 50 is already Ok, 100 is Slow and 300 is Terrible.
LatencyBucket bucket_of(double ms) {
  if (ms < 50) return LatencyBucket::Fast;
  if (ms < 100) return LatencyBucket::Ok;
  if (ms < 300) return LatencyBucket::Slow;
  return LatencyBucket::Terrible;
}

Result<LatencyBucket> record(store::Conn& conn, std::string_view interaction, double ms) {
  if (interaction.empty() || !std::isfinite(ms) || ms < 0)
    return fail(Error::invalid_input("latency needs an interaction and ms >= 0"));
  if (ms == 0) ms = 0;  // negative zero is stored as zero
  const LatencyBucket b = bucket_of(ms);
  // The new row's id drives the trim below: id 10,001 deletes up to id 1 and leaves 2 to 10,001.
  const auto id = VL_TRY(conn.insert("INSERT INTO latency (interaction, ms, bucket, at) VALUES (?1, ?2, ?3, ?4)",
                                     interaction, ms, enum_texts(b)[static_cast<std::size_t>(b)], now_ms()));
  // Only the oldest rows are ever deleted, so ids keep rising and the newest kKept are those above this.
  VL_CHECK(conn.exec("DELETE FROM latency WHERE id <= ?1", id - static_cast<std::int64_t>(kKept)));
  return b;
}

namespace {
// Nearest rank: position ceil(n * p) - 1, held to [0, n - 1].
double nearest_rank(const std::vector<double>& sorted, double p) {
  // Needs a sorted run with at least one value. For 10 values, p = 0.5 gives index 4, and p = 0.95
  // rounds 9.5 up to 10, index 9.
  const auto n = sorted.size();
  auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * p));
  k = std::min(k, n);
  return sorted[k == 0 ? 0 : k - 1];
}
}  // namespace

Result<LatencyReport> report(store::Conn& conn) {
  auto rows = VL_TRY((conn.query<std::string, double>("SELECT interaction, ms FROM latency ORDER BY interaction, ms")));
  LatencyReport r;
  r.total = static_cast<std::int64_t>(rows.size());
  std::array<std::int64_t, 4> counts{};
  for (const auto& [name, ms] : rows) ++counts[static_cast<std::size_t>(bucket_of(ms))];
  for (std::size_t i = 0; i < counts.size(); ++i) {
    r.buckets.push_back({static_cast<LatencyBucket>(i), counts[i],
                         r.total ? static_cast<double>(counts[i]) / static_cast<double>(r.total) : 0.0});
  }
  std::vector<double> run;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    run.push_back(std::get<1>(rows[i]));
    // The query's order keeps an interaction's rows together with ms rising, so the run is ready
    // for ranking once the name changes or the rows end.
    if (i + 1 == rows.size() || std::get<0>(rows[i + 1]) != std::get<0>(rows[i])) {
      r.interactions.push_back({std::get<0>(rows[i]), static_cast<std::int64_t>(run.size()),
                                nearest_rank(run, 0.5), nearest_rank(run, 0.95)});
      run.clear();
    }
  }
  return r;
}

}  // namespace vorlane::latency
