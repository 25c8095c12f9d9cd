#pragma once
// An unbounded multi-producer, single-consumer channel. Sending never blocks; a sender learns from send()
// returning false that the receiver is gone, and the receiver learns from recv() answering none that every
// sender is gone.
//   auto [tx, rx] = channel<CoreEvent>();
//   tx.send(ev);                  // any thread
//   while (auto ev = rx.recv()) { ... }
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace vorlane {

namespace detail {
template <class T>
struct ChannelState {
  Mutex mu;
  CondVar cv;
  std::deque<T> items VL_GUARDED_BY(mu);
  std::size_t senders VL_GUARDED_BY(mu) = 0;
  bool receiver VL_GUARDED_BY(mu) = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    {
      MutexLock lk(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
  }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      MutexLock lk(s_->mu);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!s_) return;
    MutexLock lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; blocks while the queue is empty and a sender remains. None: every sender is gone.
  std::optional<T> recv() {
    MutexLock lk(s_->mu);
    s_->cv.wait(s_->mu, [&]() VL_REQUIRES(s_->mu) { return !s_->items.empty() || s_->senders == 0; });
    return pop();
  }
  // As recv, waiting at most `timeout`; none on timeout too (closed() tells the two apart).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lk(s_->mu);
    s_->cv.wait_for(s_->mu, timeout, [&]() VL_REQUIRES(s_->mu) { return !s_->items.empty() || s_->senders == 0; });
    return pop();
  }
  std::optional<T> try_recv() {
    MutexLock lk(s_->mu);
    return pop();
  }
  // Every sender is gone and nothing is left to receive.
  bool closed() const {
    MutexLock lk(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

 private:
  std::optional<T> pop() VL_REQUIRES(s_->mu) {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  void close() {
    if (!s_) return;
    MutexLock lk(s_->mu);
    s_->receiver = false;
    s_->items.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorlane
