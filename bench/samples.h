#pragma once
// Per-call timings inside a Google Benchmark loop, reported as p50/p99/max counters in microseconds.
//   Samples s;
//   for (auto _ : state) { auto t = s.start(); work(); s.stop(t); }
//   s.report(state);
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vorlane::bench {

class Samples {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start() const { return Clock::now(); }
  void stop(Clock::time_point t0) {
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  void add_us(double us) { us_.push_back(us); }

  double percentile(double p) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(us_.size() - 1) + 0.5);
    return us_[std::min(i, us_.size() - 1)];
  }

  void report(benchmark::State& state) {
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = percentile(1.0);
  }

 private:
  std::vector<double> us_;
};

}  // namespace vorlane::bench
