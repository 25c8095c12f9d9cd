#pragma once
// Exclusive access to an object for as long as a guard lives: the guard holds the object's mutex and
// hands out the object.
//
//   std::mutex mu; store::Conn conn;
//   { Locked<store::Conn> db(mu, conn); db->exec(...); }   // mu held for the block
//
// A guard may carry a HoldObserver, told how long the mutex was held when the guard goes.
#include <chrono>
#include <mutex>
#include <utility>

namespace vorlane {

// Told how long one hold of a lock lasted. A plain function, so that an unset observer costs one load.
using HoldObserver = void (*)(std::chrono::steady_clock::duration held);

template <class T>
class Locked {
 public:
  Locked(std::mutex& mu, T& obj, HoldObserver observer = nullptr) : lock_(mu), obj_(&obj), timer_(observer) {}
  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_; }

 private:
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
  std::unique_lock<std::mutex> lock_;
  T* obj_;
  Timer timer_;  // declared after lock_: starts once the lock is taken, reports before it is released
};

}  // namespace vorlane
