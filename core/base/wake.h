#pragma once
// Sleeping until there is something to do. An Alarm is rung when work arrives; a sleeper names when its
// next work is due (or nothing is); setting the StopFlag it sleeps with ends the sleep at once. Nothing
// wakes a sleeper in between, so a thread with no work costs no wake-ups.
//
//   StopFlag stop;  Alarm work;
//   auto seen = work.rings();                          // before looking for work: a ring during the pass counts
//   while (!stop) {
//     ... do what is due, and find when the next work is due ...
//     seen = work.sleep_until(seen, due, stop);        // Alarm::kNever: until a ring or the stop
//   }
//   work.ring();  stop = true;                         // from any thread
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "base/mutex.h"

namespace vorlane {

// A stop request, read like an atomic flag. Setting it wakes every sleeper on it; clearing it (to start the
// threads again) lets later sleeps sleep.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  void store(bool on, std::memory_order = std::memory_order_seq_cst);
  bool load(std::memory_order order = std::memory_order_seq_cst) const { return on_.load(order); }
  StopFlag& operator=(bool on) {
    store(on);
    return *this;
  }
  operator bool() const { return load(); }  // NOLINT(google-explicit-constructor): reads as the flag it replaces

  // Ends once the flag is set; a token taken after a clear is a new one.
  std::stop_token token() const;

 private:
  mutable Mutex mu_;
  std::stop_source source_ VL_GUARDED_BY(mu_);
  std::atomic<bool> on_{false};
};

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // Wakes every sleeper; a ring while no one sleeps is seen by the next sleep given the count before it.
  void ring();
  std::uint64_t rings() const;

  // Sleeps until the ring count differs from `seen`, `due` has come, or `stop` is set; answers the ring
  // count then (`seen` itself when nothing rang).
  // (Waits with the stop token, which only condition_variable_any offers: it holds mu_ through a plain
  // unique_lock, which the analysis cannot follow.)
  std::uint64_t sleep_until(std::uint64_t seen, Clock::time_point due, const StopFlag& stop)
      VL_NO_THREAD_SAFETY_ANALYSIS;
  // The same `wait` from now; a wait too long to add to the clock is kNever.
  std::uint64_t sleep_for(std::uint64_t seen, Clock::duration wait, const StopFlag& stop);

  // For tests: the sleeps begun so far (a worker sleeps once a pass); of the sleep in progress, its due time
  // (none: awake) and whether a ring it has not seen yet is ending it.
  struct Parked {
    std::uint64_t sleeps = 0;
    std::optional<Clock::time_point> due;
    bool rung = false;
  };
  Parked parked() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t rings_ VL_GUARDED_BY(mu_) = 0;
  std::uint64_t sleeps_ VL_GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> due_ VL_GUARDED_BY(mu_);
  std::uint64_t seen_ VL_GUARDED_BY(mu_) = 0;
};

}  // namespace vorlane
