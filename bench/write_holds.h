#pragma once
// What the sync benchmarks share: the holds of the write connection as the context reports them, and the
// percentiles they are summed up with.
//
//   ctx.observe_write_holds(&bench::record_hold);  ...  std::vector<double> ms = bench::take_holds();
#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace vorlane::bench {

inline std::mutex g_holds_mu;
inline std::vector<double> g_holds_ms;

inline void record_hold(std::chrono::steady_clock::duration held) {
  const double ms = std::chrono::duration<double, std::milli>(held).count();
  std::lock_guard lk(g_holds_mu);
  g_holds_ms.push_back(ms);
}

// The holds recorded since the last call, in milliseconds.
inline std::vector<double> take_holds() {
  std::lock_guard lk(g_holds_mu);
  return std::exchange(g_holds_ms, {});
}

// The p-th percentile (0..100) by rounding the rank; 0 for no values.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace vorlane::bench
