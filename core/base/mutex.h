#pragma once
// Mutexes that clang can check against the members they guard (base/thread_annotations.h).
//
//   Mutex mu_;
//   CondVar cv_;
//   std::deque<Item> items_ VL_GUARDED_BY(mu_);
//
//   { MutexLock lk(mu_); items_.push_back(item); }
//   cv_.notify_one();
//   { MutexLock lk(mu_); cv_.wait(mu_, [&]() VL_REQUIRES(mu_) { return !items_.empty(); }); ... }
//
// A wait's predicate runs with the mutex held, which the analysis learns only from the predicate's own
// VL_REQUIRES: without it, every guarded member the predicate reads is reported.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace vorlane {

class VL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VL_ACQUIRE() { mu_.lock(); }
  void unlock() VL_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class VL_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() VL_ACQUIRE() { mu_.lock(); }
  void unlock() VL_RELEASE() { mu_.unlock(); }
  void lock_shared() VL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope.
template <class M>
class VL_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) VL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~ScopedLock() VL_RELEASE() { mu_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& mu_;
};
using MutexLock = ScopedLock<Mutex>;
using WriterLock = ScopedLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class VL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VL_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable waited on with a held Mutex, which it releases while blocked and holds again
// before returning. The predicate forms wait until pred() (run with the mutex held) is true.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  void wait(Mutex& mu) VL_REQUIRES(mu) VL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  template <class Pred>
  void wait(Mutex& mu, Pred pred) VL_REQUIRES(mu) VL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk, pred);
    lk.release();
  }
  // pred()'s last answer: false when the time ran out first.
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) VL_REQUIRES(mu)
      VL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_for(lk, timeout, pred);
    lk.release();
    return met;
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred pred) VL_REQUIRES(mu)
      VL_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lk(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_until(lk, deadline, pred);
    lk.release();
    return met;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace vorlane
