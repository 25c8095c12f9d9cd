/*
 * Parks threads until a ring count moves, a due time comes or a stop is set; the count is compared
 * under the alarm's mutex, so a ring just before the wait is still seen. The flag pairs an atomic,
 * readable without the lock, with a stop source whose tokens end the waits.
 */
#include "base/wake.h"

namespace vorlane {

void StopFlag::store(bool on, std::memory_order) {
  MutexLock lk(mu_);
  on_.store(on, std::memory_order_release);
  if (on) {
    source_.request_stop();
  } else if (source_.stop_requested()) {
    // A stop source cannot take back its request, so clearing installs a fresh one; tokens taken
    // earlier stay stopped.
    source_ = std::stop_source();
  }
}

std::stop_token StopFlag::token() const {
  MutexLock lk(mu_);
  return source_.get_token();
}

void Alarm::ring() {
  {
    MutexLock lk(mu_);
    ++rings_;
  }
  cv_.notify_all();
}

std::uint64_t Alarm::rings() const {
  MutexLock lk(mu_);
  return rings_;
}

std::uint64_t Alarm::sleep_until(std::uint64_t seen, Clock::time_point due, const StopFlag& stop) {
  const std::stop_token token = stop.token();
  std::unique_lock<Mutex> lk(mu_);
  ++sleeps_;
  due_ = due;
  seen_ = seen;
  const auto rang = [&]() VL_REQUIRES(mu_) { return rings_ != seen; };
  // The stop token's callback notifies under the wait's own lock, so a stop set at any moment is not missed.
  if (due == kNever) {
    cv_.wait(lk, token, rang);
  } else {
    cv_.wait_until(lk, token, due, rang);
  }
  due_.reset();
  return rings_;
}

std::uint64_t Alarm::sleep_for(std::uint64_t seen, Clock::duration wait, const StopFlag& stop) {
  const auto now = Clock::now();
  return sleep_until(seen, wait >= kNever - now ? kNever : now + wait, stop);
}

Alarm::Parked Alarm::parked() const {
  MutexLock lk(mu_);
  return {sleeps_, due_, due_ && rings_ != seen_};
}

}  // namespace vorlane
