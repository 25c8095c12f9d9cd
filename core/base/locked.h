#pragma once
// Exclusive access to an object for as long as a guard lives: the guard holds the object's mutex and
// hands out the object.
//
//   Mutex mu; store::Conn conn VL_GUARDED_BY(mu);
//   { Locked<store::Conn> db(mu, &conn); db->exec(...); }   // mu held for the block
//
// The object comes as a pointer: the thread-safety analysis does not follow a guard returned from a
// function, and taking a guarded member's address (unlike binding it to a reference) needs no lock.
//
// A guard may carry a HoldObserver, told how long the mutex was held when the guard goes. A guard taken
// as `sole` may not be taken while its thread holds another sole guard: two threads taking two such
// guards in opposite orders would deadlock, so debug builds stop at the second one before it blocks.
#include <cassert>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/mutex.h"

namespace vorlane {

// Told how long one hold of a lock lasted. A plain function, so that an unset observer costs one load.
using HoldObserver = void (*)(std::chrono::steady_clock::duration held);

template <class T>
class Locked {
 public:
  Locked(Mutex& mu, T* obj, HoldObserver observer = nullptr, bool sole = false)
      : sole_(sole), lock_(mu), obj_(obj), timer_(observer) {}
  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_; }

 private:
  struct Sole {
    explicit Sole(bool on) : on(on) {
      if (!on) return;
      assert(held() == 0 && "a sole guard taken while the thread holds another");
      ++held();
    }
    Sole(Sole&& other) noexcept : on(std::exchange(other.on, false)) {}
    Sole& operator=(Sole&& other) noexcept {
      release();
      on = std::exchange(other.on, false);
      return *this;
    }
    ~Sole() { release(); }
    void release() {
      if (on) --held();
      on = false;
    }
    // Sole guards the calling thread holds.
    static int& held() {
      thread_local int n = 0;
      return n;
    }
    bool on;
  };
  struct Timer {
    explicit Timer(HoldObserver o) : observer(o) {
      if (o) start = std::chrono::steady_clock::now();
    }
    Timer(Timer&& other) noexcept : observer(std::exchange(other.observer, nullptr)), start(other.start) {}
    Timer& operator=(Timer&& other) noexcept {
      report();
      observer = std::exchange(other.observer, nullptr);
      start = other.start;
      return *this;
    }
    ~Timer() { report(); }
    void report() {
      if (observer) observer(std::chrono::steady_clock::now() - start);
    }
    HoldObserver observer;
    std::chrono::steady_clock::time_point start;
  };
  Sole sole_;  // declared before lock_: checked before the lock is waited for, released after it
  std::unique_lock<Mutex> lock_;
  T* obj_;
  Timer timer_;  // declared after lock_: starts once the lock is taken, reports before it is released
};

}  // namespace vorlane
